/*
 * Reads an XBEL document into a TBookmarkNode tree and writes such a tree back out as XBEL, using
 * libxml2 both ways. ParseXbel checks the size, parses without network access and requires an
 * <xbel> root element, then ReadChildren descends recursively, turning <folder>, <bookmark> and
 * <separator> into nodes. Dates travel as ISO 8601 strings: ParseIsoDate and IsoDate convert to
 * and from seconds since 1970. FormatXbel builds a fresh document through WriteChildren and
 * serializes it.
 */
#include "bookmarks/Xbel.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

namespace corvaline::bookmarks {
namespace {

// Checked against the text in ParseXbel and against the file size in ReadXbel before anything is
// read, and small enough that the cast to int for libxml2 cannot overflow.
constexpr size_t kMaxXbelBytes = 512u * 1024 * 1024;

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Case-sensitive, as XML names are, so <Folder> is not a folder; text and comment nodes never
// match.
bool Is(const xmlNode* n, const char* name) {
    return n->type == XML_ELEMENT_NODE && n->name && !xmlStrcmp(n->name, X(name));
}

std::string Prop(const xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, X(name));
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// The text of the node's <title> child.
std::string Title(const xmlNode* n) {
    // Only the first <title> child counts, and its content is not trimmed.
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (!Is(c, "title")) continue;
        xmlChar* v = xmlNodeGetContent(c);
        std::string s = v ? reinterpret_cast<const char*>(v) : "";
        xmlFree(v);
        return s;
    }
    return "";
}

// "2023-11-14T22:13:21Z", with fractions of a second or an offset
// ("+09:00") too; 0 when it is not such a date.
int64_t ParseIsoDate(const std::string& s) {
    struct tm tm {};
    int consumed = 0;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 6)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // The fields are read as UTC; any offset is applied afterwards.
    int64_t t = ::timegm(&tm);
    size_t p = static_cast<size_t>(consumed);
    if (p < s.size() && s[p] == '.')
        while (++p < s.size() && s[p] >= '0' && s[p] <= '9') {}
    int hh = 0, mm = 0;
    // Example: "2023-11-14T22:13:21.5+09:00" skips ".5", reads 9 and 0, and subtracts 32400
    // seconds, giving 13:13:21 UTC; a trailing "Z" matches no branch and changes nothing.
    if (p < s.size() && (s[p] == '+' || s[p] == '-') && std::sscanf(s.c_str() + p + 1, "%2d:%2d", &hh, &mm) == 2)
        t += (s[p] == '+' ? -1 : 1) * (hh * 3600 + mm * 60);
    // Dates before 1970 and failed conversions become 0, which WriteChildren treats as no date.
    return t > 0 ? t : 0;
}

std::string IsoDate(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    struct tm tm {};
    // Always UTC with a "Z" suffix, so ParseIsoDate reads the result back to the same second.
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void ReadChildren(const xmlNode* parent, TBookmarkNode& folder, int depth) {
    for (const xmlNode* n = parent->children; n; n = n->next) {
        if (Is(n, "folder")) {
            // Past the depth limit the folder itself is dropped, and its entries are read at the
            // unchanged depth into the current folder, so deeper folders flatten there as well.
            if (depth + 1 > kMaxFolderDepth) {
                ReadChildren(n, folder, depth);  // its entries join this folder
                continue;
            }
            TBookmarkNode f = TBookmarkNode::Folder(Title(n));
            f.DateAdded = ParseIsoDate(Prop(n, "added"));
            // The new folder is filled before it is moved into its parent.
            ReadChildren(n, f, depth + 1);
            folder.Children.push_back(std::move(f));
        } else if (Is(n, "bookmark")) {
            const std::string href = Prop(n, "href");
            // A bookmark without href is skipped; elements other than these three, such as <info>
            // or <desc>, are ignored.
            if (href.empty()) continue;
            TBookmarkNode b = TBookmarkNode::Link(Title(n), href, ParseIsoDate(Prop(n, "added")));
            b.DateModified = ParseIsoDate(Prop(n, "modified"));
            folder.Children.push_back(std::move(b));
        } else if (Is(n, "separator")) {
            folder.Children.push_back(TBookmarkNode::Separator());
        }
    }
}

void WriteChildren(xmlNode* parent, const TBookmarkNode& folder) {
    for (const TBookmarkNode& c : folder.Children) {
        if (c.IsSeparator) {
            xmlNewChild(parent, nullptr, X("separator"), nullptr);
            continue;
        }
        xmlNode* n = xmlNewChild(parent, nullptr, X(c.IsFolder ? "folder" : "bookmark"), nullptr);
        if (!c.IsFolder) xmlNewProp(n, X("href"), X(c.Url.c_str()));
        if (c.DateAdded > 0) xmlNewProp(n, X("added"), X(IsoDate(c.DateAdded).c_str()));
        // Modification dates are written only for bookmarks, matching ReadChildren, which reads
        // them only for bookmarks.
        if (!c.IsFolder && c.DateModified > 0) xmlNewProp(n, X("modified"), X(IsoDate(c.DateModified).c_str()));
        // xmlNewTextChild escapes the title's markup characters; an empty <title> is still
        // written.
        xmlNewTextChild(n, nullptr, X("title"), X(c.Title.c_str()));
        if (c.IsFolder) WriteChildren(n, c);
    }
}

}  // namespace

TBookmarkNode ParseXbel(const std::string& text, const std::string& nameForErrors) {
    const std::string what = nameForErrors.empty() ? "the XBEL file" : nameForErrors;
    if (text.size() > kMaxXbelBytes) throw EBookmarkError(what + ": too large for a bookmark file");
    // No XML_PARSE_NOENT or DTDLOAD: entities stay unexpanded and nothing
    // outside the file is read.
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc) throw EBookmarkError(what + ": not well-formed XML");
    const xmlNode* top = xmlDocGetRootElement(doc.get());
    // Any other root element is refused even when the XML is well-formed.
    if (!top || !Is(top, "xbel")) throw EBookmarkError(what + ": not an XBEL file (no <xbel> element)");
    TBookmarkNode root = TBookmarkNode::Folder("");
    ReadChildren(top, root, 0);
    return root;
}

TBookmarkNode ReadXbel(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EBookmarkError(path + ": cannot open: " + std::strerror(errno));
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<uint64_t>(size) > kMaxXbelBytes)
        throw EBookmarkError(path + ": too large for a bookmark file");
    in.seekg(0);
    std::string text(static_cast<size_t>(size), '\0');
    if (!in.read(text.data(), size)) throw EBookmarkError(path + ": read error");
    return ParseXbel(text, path);
}

std::string FormatXbel(const TBookmarkNode& root) {
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(xmlNewDoc(X("1.0")), xmlFreeDoc);
    xmlCreateIntSubset(doc.get(), X("xbel"), X("+//IDN python.org//DTD XML Bookmark Exchange Language 1.0//EN//XML"),
                       X("http://pyxml.sourceforge.net/topics/dtds/xbel.dtd"));
    xmlNode* top = xmlNewNode(nullptr, X("xbel"));
    xmlDocSetRootElement(doc.get(), top);
    xmlNewProp(top, X("version"), X("1.0"));
    // Only the root's children are written; its own title and dates are not.
    WriteChildren(top, root);
    xmlChar* buf = nullptr;
    int size = 0;
    // The format flag indents the output; a null buffer means serialization failed.
    xmlDocDumpFormatMemoryEnc(doc.get(), &buf, &size, "UTF-8", 1);
    if (!buf) throw EBookmarkError("cannot format the XBEL document");
    std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(size));
    xmlFree(buf);
    return out;
}

}  // namespace corvaline::bookmarks
