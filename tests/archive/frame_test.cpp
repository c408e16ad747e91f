/*
 * Tests the archive frame TZipCommon: error table texts, error reporting and cancelling, progress,
 * property setters and output path building. It also tests the write, read and compress procedures
 * that move entry data through CRC and ZIP encryption. TFrame exposes protected run state so cases
 * can set a target or byte count directly, and Recorder captures every OnError report. The
 * procedures update the global Crc32Val, so each case sets it before a call. Keys are seeded with
 * seed_keys again before each cipher pass, so decoding starts from the key state encoding started
 * from.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/common/Qblbase.h"
#include "archive/core/Err_msgs.h"
#include "archive/crypto/Qblcrypt.h"

using namespace corvaline;

namespace {

// Opens the frame's protected state to the tests.
class TFrame : public TZipCommon {
public:
    using TZipCommon::TZipCommon;
    using TZipCommon::FBytesLeft;
    using TZipCommon::FExtractCount;
    using TZipCommon::FWriteFailed;
    using TZipCommon::FExtractPtr;
    using TZipCommon::FExtractPtrLeft;
    using TZipCommon::FExtractTarget;
    using TZipCommon::FFileName;
    using TZipCommon::FArcType;
    using TZipCommon::FNewestDate;
    using TZipCommon::ResetRunState;
};

// One OnError report: file, extended message, volume id and code.
struct Report {
    std::string FileName, ExtendedMsg, VolumeID;
    int Code;
};

struct Recorder {
    std::vector<Report> Errors;
    // Replaces any OnError handler on z; the recorder must outlive the frame's use of it.
    void Attach(TZipCommon& z) {
        z.OnError = [this](TComponent*, const std::string& f, const std::string& e, const std::string& v, int c) {
            Errors.push_back({f, e, v, c});
        };
    }
};

}  // namespace

TEST(ErrorTable, TextsByteForByte) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {25114, "Bad file header"},
        {25136, "Error writing to file"},
        {25151, "File fails CRC check"},
        {25160, "Disk full"},
        {25170, "is not accessible"},
        {25171, "disk is write protected"},
        {25235, "Error opening file"},
        {25244, "Invalid or unsupported archive type for this operation"},
        {25270, "Required event not assigned"},
        {25293, "Ambiguous Shannon-Fano decode tree encountered"},
        {25326, "Unsupported compression method"},
        {25443, "User canceled"},
        {26517, "Invalid password"},
        {26859, "Nothing to do"},
    };
    for (const Case& c : cases) EXPECT_EQ(LoadStr(c.code), c.text) << c.code;
    // A reserved code counts as an error code and has text; an unknown code is no error code and
    // loads as an empty string.
    EXPECT_TRUE(IsErrorCode(25153));  // a reserved code of the table
    EXPECT_FALSE(LoadStr(25153).empty());
    EXPECT_FALSE(IsErrorCode(12345));
    EXPECT_EQ(LoadStr(12345), "");
}

TEST(Frame, ErrorsRaiseUnlessCancelled) {
    TFrame z;
    Recorder rec;
    rec.Attach(z);
    try {
        // RaiseError reports through OnError first, then throws the given class with the table
        // text as Message.
        z.RaiseError(ExceptClassOf<E_RAISE>(), "a.zip", "x.url", "0", ecWriteError);
        FAIL() << "nothing raised";
    } catch (const E_RAISE& e) {
        EXPECT_EQ(e.Message, "Error writing to file");
    }
    // RaiseErrorStr reports without throwing.
    z.RaiseErrorStr("a.zip", "", "0", ecOpenError);  // informs only
    ASSERT_EQ(rec.Errors.size(), 2u);
    EXPECT_EQ(rec.Errors[0].Code, ecWriteError);
    EXPECT_EQ(rec.Errors[0].ExtendedMsg, "x.url");
    EXPECT_EQ(rec.Errors[1].Code, ecOpenError);

    // Setting the cancel flag reports 25443 with the current names, and
    // from then on every report carries 25443 and nothing raises.
    rec.Errors.clear();
    z.FFileName = "current.url";
    // SetCancel(true) makes the first report itself, with FFileName as the extended message. The
    // RaiseError after it is the second report, with its code replaced and its throw suppressed.
    z.SetCancel(true);
    EXPECT_NO_THROW(z.RaiseError(ExceptClassOf<E_RAISE>(), "a.zip", "", "0", ecWriteError));
    ASSERT_EQ(rec.Errors.size(), 2u);
    EXPECT_EQ(rec.Errors[0].Code, ecUserCanceled);
    EXPECT_EQ(rec.Errors[0].ExtendedMsg, "current.url");
    EXPECT_EQ(rec.Errors[0].VolumeID, "0");
    EXPECT_EQ(rec.Errors[1].Code, ecUserCanceled);
    // CancelPtr exposes the flag byte itself; ResetRunState clears it.
    EXPECT_EQ(*z.CancelPtr(), 1);
    z.ResetRunState();
    EXPECT_FALSE(z.GetCancel());
}

TEST(Frame, ErrorWithoutHandlerStillRaises) {
    TFrame z;
    // Without an OnError handler the exception is still thrown.
    EXPECT_THROW(z.RaiseError(ExceptClassOf<EFOpenError>(), "", "", "0", ecOpenError), EFOpenError);
}

TEST(Frame, ProgressPercentagesReachOnProgressAfterThePump) {
    TFrame z;
    std::vector<std::pair<int, int>> seen;
    int pumps = 0;
    Application->OnProcessMessages = [&] { ++pumps; };
    // Each call checks that exactly one pump came before it.
    z.OnProgress = [&](TComponent* s, uint8_t f, uint8_t a) {
        EXPECT_EQ(s, &z);
        EXPECT_EQ(pumps, static_cast<int>(seen.size()) + 1);  // pumped first
        seen.emplace_back(f, a);
    };
    z.FBytesLeft = 50;
    // First value is the file fraction, 1 of 4 = 25; second is bytes done over total, (200 - 50) /
    // 200 = 75.
    z.doBranchProgress(1, 4, 200);  // 25 %, (200-50)/200 = 75 %
    z.doBranchProgress(5, 0, 0);    // zero totals give 0
    z.FBytesLeft = -30;             // may fall below 0: clamped to 100
    // 9 of 4 gives 225 and (200 + 30) / 200 gives 115; both clamp to 100.
    z.doBranchProgress(9, 4, 200);
    Application->OnProcessMessages = nullptr;
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(25, 75));
    EXPECT_EQ(seen[1], std::make_pair(0, 0));
    EXPECT_EQ(seen[2], std::make_pair(100, 100));

    // A throwing handler does not escape.
    z.OnProgress = [](TComponent*, uint8_t, uint8_t) { throw Exception("boom"); };
    EXPECT_NO_THROW(z.doBranchProgress(1, 2, 3));
}

TEST(Frame, PropertiesAndSetters) {
    TFrame z;
    EXPECT_TRUE(z.TranslateOemChar());
    EXPECT_TRUE(z.RecurseDirs());
    EXPECT_EQ(z.StoredDirNames(), sdRelative);
    EXPECT_EQ(z.DeleteOptions(), doAllowUndo);
    EXPECT_EQ(z.Attributes(), (TqblFileAttrs{fsZeroAttr, fsReadOnly, fsArchive, fsCompressed, fsEncrypted}));
    // The comment buffer size is held between 2000 and 32767, so 50000 and 100 are clamped.
    z.SetZipCmntBufSize(50000);
    EXPECT_EQ(z.ZipCmntBufSize(), 32767);
    z.SetZipCmntBufSize(100);
    EXPECT_EQ(z.ZipCmntBufSize(), 2000);

    // Backslashes become slashes and a trailing slash is added; the drive letter stays as text.
    z.SetExtractDir("C:\\Data");
    EXPECT_EQ(z.ExtractDir(), "C:/Data/");
    z.SetExtractDir("/tmp/out/");
    EXPECT_EQ(z.ExtractDir(), "/tmp/out/");
    z.SetExtractDir("");  // no archive: stays empty
    EXPECT_EQ(z.ExtractDir(), "");

    // A name that does not exist empties ArchiveFile without a report.
    Recorder rec;
    rec.Attach(z);
    z.SetArchiveFile("/nonexistent/x.zip");
    EXPECT_EQ(z.ArchiveFile(), "");
    EXPECT_EQ(z.ArcType(), atNA);
    EXPECT_TRUE(rec.Errors.empty());

    // Same result as qblConvertDate for a zero DOS date.
    EXPECT_DOUBLE_EQ(z.ConvertDate(0), 29221.0 + 60.0 / 86400.0);
    z.FNewestDate = 0x5A5A1234u;
    // daMaxFileDate ignores the argument and returns FNewestDate; daFileDate returns the argument.
    z.SetDateAttribute(daMaxFileDate);
    EXPECT_EQ(z.GetDateTime(7), 0x5A5A1234u);
    z.SetDateAttribute(daFileDate);
    EXPECT_EQ(z.GetDateTime(7), 7u);
}

TEST(Frame, SetArcTypeRaisesWhenTheArchiveCannotBeOpened) {
    const std::string name = "/tmp/cvframe_" + std::to_string(::getpid()) + ".zip";
    {
        // A 22-byte file holding only an end-of-central-directory record with zero counts: an
        // archive with no entries, enough to be detected as atZip.
        TFileStream32 f(name, fmCreate);
        std::vector<uint8_t> empty(22, 0);
        PutLE32(empty.data(), END_OF_CENTRAL_DIR_SIGNATURE);
        f.WriteBuffer(empty.data(), 22);
    }
    TFrame z;
    z.SetArchiveFile(name);
    EXPECT_EQ(z.ArchiveFile(), name);
    EXPECT_EQ(z.ArcType(), atZip);
    // Type names are padded to ten characters.
    EXPECT_EQ(z.ArcTypeName(), "ZIP       ");
    ::unlink(name.c_str());
    // With the file deleted, SetArcType cannot open it: it throws EFOpenError with the table text
    // and leaves the type atNA.
    try {
        z.SetArcType(atZip);
        FAIL() << "nothing raised";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message, "Error opening file");
    }
    EXPECT_EQ(z.ArcType(), atNA);
}

TEST(Frame, OutputPathsNeverLeaveTheExtractFolder) {
    TFrame z;
    z.SetExtractDir("/data/out");
    // Backslashes become slashes. A drive prefix such as "C:" and a leading "/" are dropped. "."
    // and ".." parts are removed, not resolved, so "a/./../b/.." keeps a and b. A trailing slash
    // marks a folder and stays. Without stored folders only the last part is kept, and ".." alone
    // leaves the extract folder.
    struct Case {
        const char* stored;
        bool useDirs;
        const char* path;
    } cases[] = {
        {"Links/News.url", true, "/data/out/Links/News.url"},
        {"Links\\Sub\\a.url", true, "/data/out/Links/Sub/a.url"},
        {"Links/", true, "/data/out/Links/"},
        {"C:/Temp/a.url", true, "/data/out/Temp/a.url"},
        {"C:a.url", true, "/data/out/a.url"},
        {"/etc/passwd", true, "/data/out/etc/passwd"},
        {"../../etc/passwd", true, "/data/out/etc/passwd"},
        {"a/./../b/..", true, "/data/out/a/b/"},
        {"Links/News.url", false, "/data/out/News.url"},
        {"..", false, "/data/out/"},
    };
    for (const Case& c : cases) {
        z.SetUseStoredDirs(c.useDirs);
        z.SetFilename(c.stored);
        EXPECT_EQ(z.FileName(), c.path) << c.stored;
    }
    // An empty stored name gives an empty path, not the extract folder.
    z.SetFilename("");
    EXPECT_EQ(z.FileName(), "");
}

TEST(Frame, WriteDataReportsShortWritesAndFullDisks) {
    TFrame z;
    Recorder rec;
    rec.Attach(z);
    z.FArcType = atZip;
    uint8_t data[16] = {1, 2, 3};

    // Target: the caller's memory block, bounded by its size.
    uint8_t block[8] = {};
    // The pointer target copies into FExtractPtr, up to FExtractPtrLeft bytes.
    z.FExtractTarget = etPointer;
    z.FExtractPtr = block;
    z.FExtractPtrLeft = 8;
    z.FExtractCount = 2;
    Crc32Val = CRC_MASK;
    // 16 bytes offered, 8 fit: WriteData returns 8 and reports ecWriteError.
    EXPECT_EQ(z.WriteData(nullptr, data, dtData, 16, 32), 8);
    EXPECT_TRUE(z.FWriteFailed);  // the entry fails; its check takes it off the count
    EXPECT_EQ(z.FExtractCount, 2);
    ASSERT_EQ(rec.Errors.size(), 1u);
    EXPECT_EQ(rec.Errors[0].Code, ecWriteError);
    uint32_t crc8 = CRC_MASK;
    Crc32_buf(data, 8, crc8);
    EXPECT_EQ(Crc32Val, crc8);  // only the bytes written count

    // A full disk raises 25160 and fails the entry; entries delivered
    // before stay counted.
    int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    THandleStream32 full(fd);
    TStream* out = &full;
    z.FExtractTarget = etDisk;
    z.FExtractCount = 3;
    z.FWriteFailed = false;
    EXPECT_THROW(z.ExtractWriteProcedure(out, data, false, 32, 16, dtData), E_RAISE);
    EXPECT_EQ(z.FExtractCount, 3);
    EXPECT_TRUE(z.FWriteFailed);
    EXPECT_EQ(rec.Errors.back().Code, ecDiskFull);
    ::close(fd);

    // Targets without output write nothing.
    z.FExtractTarget = etNul;
    // etNul writes nothing and returns 0 even with 16 bytes offered.
    EXPECT_EQ(z.WriteData(out, data, dtData, 16, 32), 0);
}

TEST(Frame, ProceduresDecipherOnlyZipFamilyData) {
    TFrame z;
    const std::string plain = "stored entry data";
    std::string enc = plain;
    // Encrypts a copy with keys seeded from "pw"; seeding again before reading restarts the same
    // key sequence.
    seed_keys("pw");
    qblEncodeBuf(enc.data(), static_cast<int64_t>(enc.size()));

    TMemoryStream32 in;
    in.WriteBuffer(enc.data(), static_cast<int64_t>(enc.size()));
    in.SetPosition(0);
    z.FArcType = atZip;
    seed_keys("pw");
    std::string buf(enc.size(), '\0');
    Crc32Val = CRC_MASK;
    // With the encrypted flag set, ReadProcedure deciphers in place, adds the plain bytes to
    // Crc32Val and returns the count read.
    EXPECT_EQ(z.ReadProcedure(&in, nullptr, buf.data(), true, 32, static_cast<int64_t>(buf.size()), dtData),
              static_cast<int64_t>(plain.size()));
    EXPECT_EQ(buf, plain);
    uint32_t crc = CRC_MASK;
    Crc32_buf(plain.data(), static_cast<int64_t>(plain.size()), crc);
    EXPECT_EQ(Crc32Val, crc);

    // Another family's data pass unchanged.
    z.FArcType = atRar;
    std::string same = enc;
    // For atRar, UpdateEncryptBuffer leaves the bytes alone.
    z.UpdateEncryptBuffer(true, same.data(), static_cast<int64_t>(same.size()));
    EXPECT_EQ(same, enc);
    // The stream is already at its end and 0 bytes are asked for, so 0 comes back.
    EXPECT_EQ(z.ReadProcedure(&in, nullptr, buf.data(), false, 32, 0, dtData), 0);
}

TEST(Frame, CompressWriteEnciphersOrChecksums) {
    TFrame z;
    z.FArcType = atZip;
    TMemoryStream32 out;
    TStream* o = &out;
    std::string data = "plain bytes";
    Crc32Val = CRC_MASK;
    // Without encryption the bytes are written as given and added to Crc32Val.
    EXPECT_EQ(z.CompressWriteProcedure(o, data.data(), false, 32, 11, dtData), 11);
    uint32_t crc = CRC_MASK;
    Crc32_buf("plain bytes", 11, crc);
    EXPECT_EQ(Crc32Val, crc);

    // Enciphered: the precomputed CRC stays, the output is ciphertext that
    // deciphers back.
    Crc32Val = 0x12345678u;
    seed_keys("pw");
    std::string secret = "secret bytes";
    EXPECT_EQ(z.CompressWriteProcedure(o, secret.data(), true, 32, 12, dtData), 12);
    EXPECT_EQ(Crc32Val, 0x12345678u);
    // The second write follows the first 11 bytes in the memory stream.
    std::string back(reinterpret_cast<char*>(out.Memory()) + 11, 12);
    EXPECT_NE(back, "secret bytes");
    seed_keys("pw");
    qblDecodeBuf(back.data(), 12);
    EXPECT_EQ(back, "secret bytes");

    int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    THandleStream32 full(fd);
    TStream* f = &full;
    // A failed write throws E_RAISE here too.
    EXPECT_THROW(z.CompressWriteProcedure(f, data.data(), false, 32, 11, dtData), E_RAISE);
    ::close(fd);
}
