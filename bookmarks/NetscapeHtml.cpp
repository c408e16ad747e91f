#include "bookmarks/NetscapeHtml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "bookmarks/BrowserExport.h"
#include "platform/FileSys.h"

namespace corvaline::bookmarks {
namespace {

constexpr size_t kMaxHtmlBytes = 512u * 1024 * 1024;
// Elements nested deeper than this are refused (the walk recurses per element;
// a bookmark tree needs about two per folder level, kMaxFolderDepth at most).
constexpr int kMaxDomDepth = 1024;

bool Is(const xmlNode* n, const char* name) {
    return n->type == XML_ELEMENT_NODE && n->name &&
           !xmlStrcasecmp(n->name, reinterpret_cast<const xmlChar*>(name));
}

std::string Attr(const xmlNode* n, const char* name) {
    // HTML attribute names are case-insensitive; libxml2 lower-cases them.
    for (const xmlAttr* a = n->properties; a; a = a->next) {
        if (a->name && !xmlStrcasecmp(a->name, reinterpret_cast<const xmlChar*>(name))) {
            xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
            std::string s = v ? reinterpret_cast<const char*>(v) : "";
            xmlFree(v);
            return s;
        }
    }
    return "";
}

std::string Text(const xmlNode* n) {
    xmlChar* v = xmlNodeGetContent(n);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    // The title as the browser stored it: runs of spaces stay (Firefox keeps
    // them, and the file name made from the title must not change on a
    // round trip); only the white space around it goes.
    const char* ws = " \t\n\r\f";
    size_t start = s.find_first_not_of(ws);
    if (start == std::string::npos) return "";
    return s.substr(start, s.find_last_not_of(ws) - start + 1);
}

// ADD_DATE is seconds since 1970; some writers use milli- or microseconds.
int64_t ParseDate(const std::string& s) {
    if (s.empty()) return 0;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || end == s.c_str() || v <= 0) return 0;
    if (v > 100000000000000LL) v /= 1000000;
    else if (v > 100000000000LL) v /= 1000;
    return v;
}

bool IsTrue(const std::string& s) { return !s.empty() && s != "false" && s != "0"; }

class THtmlWalker {
public:
    bool SawList = false;
    bool TooDeep = false;

    void Walk(const xmlNode* parent, TBookmarkNode& folder, int folderDepth, int domDepth) {
        if (domDepth > kMaxDomDepth) {
            TooDeep = true;
            return;
        }
        for (const xmlNode* n = parent->children; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            if (Is(n, "h3")) {
                if (folderDepth + 1 > kMaxFolderDepth) {
                    Pending = nullptr;  // its entries join this folder
                    continue;
                }
                TBookmarkNode f = TBookmarkNode::Folder(Text(n));
                f.DateAdded = ParseDate(Attr(n, "add_date"));
                f.IsToolbar = IsTrue(Attr(n, "personal_toolbar_folder"));
                f.IsUnfiled = IsTrue(Attr(n, "unfiled_bookmarks_folder"));
                f.DateModified = ParseDate(Attr(n, "last_modified"));
                folder.Children.push_back(std::move(f));
                Pending = &folder.Children.back();
                PendingOwner = &folder;
                PendingDepth = folderDepth + 1;
            } else if (Is(n, "a")) {
                std::string href = Attr(n, "href");
                Pending = nullptr;  // a folder without a list of its own
                // Firefox's saved queries (place:) are kept like bookmarks:
                // Firefox reads them back.
                if (href.empty()) continue;
                TBookmarkNode link = TBookmarkNode::Link(Text(n), href, ParseDate(Attr(n, "add_date")));
                link.DateModified = ParseDate(Attr(n, "last_modified"));
                link.Keyword = Attr(n, "shortcuturl");
                const std::string tags = Attr(n, "tags");
                for (size_t pos = 0; pos < tags.size();) {
                    size_t comma = std::min(tags.find(',', pos), tags.size());
                    if (comma > pos) link.Tags.push_back(tags.substr(pos, comma - pos));
                    pos = comma + 1;
                }
                folder.Children.push_back(std::move(link));
            } else if (Is(n, "hr")) {
                Pending = nullptr;
                folder.Children.push_back(TBookmarkNode::Separator());
            } else if (Is(n, "dl")) {
                SawList = true;
                TBookmarkNode* target = &folder;
                int depth = folderDepth;
                if (Pending && PendingOwner == &folder) {
                    target = Pending;
                    depth = PendingDepth;
                }
                Pending = nullptr;
                Walk(n, *target, depth, domDepth + 1);
                Pending = nullptr;
            } else if (Is(n, "h1") || Is(n, "title") || Is(n, "head") || Is(n, "style") ||
                       Is(n, "script")) {
                continue;
            } else {
                // <DT>, <P>, <DD>, <BODY>...: the parser may have put the
                // folder's <DL> inside its <DT> or after it.
                Walk(n, folder, folderDepth, domDepth + 1);
            }
        }
    }

private:
    // The folder whose <H3> was seen last and whose <DL> has not come yet.
    // Children vectors only grow at their end while a folder is pending,
    // and a pending folder is taken before its owner grows again.
    TBookmarkNode* Pending = nullptr;
    TBookmarkNode* PendingOwner = nullptr;
    int PendingDepth = 0;
};

void Escape(std::string& out, const std::string& s) {
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t') out += ' ';
                else out += c;
        }
    }
}

std::string LowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void FormatList(std::string& out, const TBookmarkNode& folder, int indent, bool top);

void FormatEntry(std::string& out, const TBookmarkNode& n, int indent, bool top) {
    const std::string pad(static_cast<size_t>(indent) * 4, ' ');
    if (n.IsSeparator) {
        out += pad + "<HR>\n";
    } else if (n.IsFolder) {
        const std::string name = LowerAscii(n.Title);
        out += pad + "<DT><H3";
        if (n.DateAdded > 0) out += " ADD_DATE=\"" + std::to_string(n.DateAdded) + "\"";
        if (n.DateModified > 0) out += " LAST_MODIFIED=\"" + std::to_string(n.DateModified) + "\"";
        if (top && (n.IsToolbar || name == "bookmarks toolbar" || name == "bookmarks bar" ||
                    name == "favorites bar"))
            out += " PERSONAL_TOOLBAR_FOLDER=\"true\"";
        else if (top && (n.IsUnfiled || name == "other bookmarks"))
            out += " UNFILED_BOOKMARKS_FOLDER=\"true\"";
        out += ">";
        Escape(out, n.Title);
        out += "</H3>\n";
        FormatList(out, n, indent, false);
    } else {
        out += pad + "<DT><A HREF=\"";
        Escape(out, n.Url);
        out += "\"";
        if (n.DateAdded > 0) out += " ADD_DATE=\"" + std::to_string(n.DateAdded) + "\"";
        if (n.DateModified > 0) out += " LAST_MODIFIED=\"" + std::to_string(n.DateModified) + "\"";
        if (!n.Keyword.empty()) {
            out += " SHORTCUTURL=\"";
            Escape(out, n.Keyword);
            out += "\"";
        }
        if (!n.Tags.empty()) {
            std::string tags;
            for (const std::string& t : n.Tags) tags += (tags.empty() ? "" : ",") + t;
            out += " TAGS=\"";
            Escape(out, tags);
            out += "\"";
        }
        out += ">";
        Escape(out, n.Title);
        out += "</A>\n";
    }
}

void FormatList(std::string& out, const TBookmarkNode& folder, int indent, bool top) {
    const std::string pad(static_cast<size_t>(indent) * 4, ' ');
    out += pad + "<DL><p>\n";
    for (const TBookmarkNode& c : folder.Children) {
        if (top && c.IsFolder && (c.Root == "menu" || LowerAscii(c.Title) == "bookmarks menu")) {
            for (const TBookmarkNode& m : c.Children) FormatEntry(out, m, indent + 1, false);
            continue;
        }
        FormatEntry(out, c, indent + 1, top);
    }
    out += pad + "</DL><p>\n";
}

// The text of the file's <H1>, where browsers name the list that follows
// ("Bookmarks Menu" from Firefox, "Bookmarks" from Chromium); it stands
// near the top, so the search stops after the first nodes.
std::string Heading(xmlNode* top) {
    std::vector<xmlNode*> stack{top};
    for (int seen = 0; !stack.empty() && seen < 200; ++seen) {
        xmlNode* n = stack.back();
        stack.pop_back();
        if (Is(n, "h1")) return Text(n);
        if (Is(n, "dl")) continue;  // the bookmarks themselves
        for (xmlNode* c = n->last; c; c = c->prev) stack.push_back(c);
    }
    return "";
}

// The browsers' roots put back where the file's form says they were:
// Firefox writes its menu's entries as the top list (under "Bookmarks
// Menu") beside the toolbar and "Other Bookmarks" folders; Chromium writes
// "Other bookmarks" as the top list beside the bookmarks bar. So that
// importing such a file into the folder the browser's own tree was
// imported into adds nothing, those loose entries go into a root folder of
// that name again.
void RestoreRoots(TBookmarkNode& root, const std::string& heading) {
    bool toolbar = false, unfiled = false;
    for (TBookmarkNode& c : root.Children) {
        if (!c.IsFolder) continue;
        if (c.IsToolbar) c.Root = "toolbar", toolbar = true;
        if (c.IsUnfiled) c.Root = "unfiled", unfiled = true;
    }
    TBookmarkNode loose;
    if (heading == "Bookmarks Menu" && (toolbar || unfiled)) {
        loose = TBookmarkNode::Folder("Bookmarks Menu");
        loose.Root = "menu";
    } else if (heading == "Bookmarks" && toolbar && !unfiled) {
        loose = TBookmarkNode::Folder("Other bookmarks");
        loose.Root = "unfiled";
        loose.IsUnfiled = true;
    } else {
        return;
    }
    std::vector<TBookmarkNode> kept;
    for (TBookmarkNode& c : root.Children) {
        if (c.IsFolder && !c.Root.empty()) kept.push_back(std::move(c));
        else loose.Children.push_back(std::move(c));
    }
    if (loose.Children.empty()) {
        root.Children = std::move(kept);
        return;
    }
    // Firefox's menu comes first, Chromium's other bookmarks after the bar.
    if (loose.Root == "menu") kept.insert(kept.begin(), std::move(loose));
    else kept.push_back(std::move(loose));
    root.Children = std::move(kept);
}

}  // namespace

TBookmarkNode ParseBookmarksHtml(const std::string& html, const std::string& nameForErrors) {
    const std::string what = nameForErrors.empty() ? "the bookmark file" : nameForErrors;
    if (html.size() > static_cast<size_t>(INT32_MAX))
        throw EBookmarkError(what + ": too large for a bookmark file");
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
        htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                       HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                           HTML_PARSE_NONET | HTML_PARSE_NOBLANKS | XML_PARSE_HUGE),
        xmlFreeDoc);
    if (!doc || !xmlDocGetRootElement(doc.get()))
        throw EBookmarkError(what + ": not an HTML bookmark file");
    TBookmarkNode root = TBookmarkNode::Folder("");
    THtmlWalker walker;
    walker.Walk(reinterpret_cast<xmlNode*>(doc.get()), root, 0, 0);
    if (walker.TooDeep)
        throw EBookmarkError(what + ": nested more than " + std::to_string(kMaxDomDepth) + " elements deep");
    if (!walker.SawList)
        throw EBookmarkError(what + ": no bookmark list (<DL>) in it; not a bookmarks.html file");
    RestoreRoots(root, Heading(reinterpret_cast<xmlNode*>(doc.get())));
    return root;
}

TBookmarkNode ReadBookmarksHtml(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EBookmarkError(path + ": cannot open: " + std::strerror(errno));
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0 || static_cast<uint64_t>(size) > kMaxHtmlBytes)
        throw EBookmarkError(path + ": too large for a bookmark file");
    in.seekg(0);
    std::string text(static_cast<size_t>(size), '\0');
    if (!in.read(text.data(), size)) throw EBookmarkError(path + ": read error");
    return ParseBookmarksHtml(text, path);
}

std::string FormatBookmarksHtml(const TBookmarkNode& root) {
    std::string out =
        "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
        "<!-- This is an automatically generated file.\n"
        "     It will be read and overwritten.\n"
        "     DO NOT EDIT! -->\n"
        "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
        "<TITLE>Bookmarks</TITLE>\n";
    // A tree with Firefox's menu is written as Firefox writes it: the
    // menu's entries as the top list, named by the heading.
    bool menu = false;
    for (const TBookmarkNode& c : root.Children)
        menu = menu || (c.IsFolder && (c.Root == "menu" || LowerAscii(c.Title) == "bookmarks menu"));
    out += menu ? "<H1>Bookmarks Menu</H1>\n" : "<H1>Bookmarks</H1>\n";
    FormatList(out, root, 0, true);
    return out;
}

void WriteBookmarksHtml(const TBookmarkNode& root, const std::string& path) {
    // Written beside its final name and renamed into place, with the
    // permissions a new file gets (0666 less the umask) from the start.
    WriteFileAtomically(path, FormatBookmarksHtml(root));
}

}  // namespace corvaline::bookmarks
