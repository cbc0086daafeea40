#include "image/Crc16X25.h"
#include "image/ProgramFileLoaders.h"
#include "support/ControllerFixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr uint32_t kUserStart = 0xFFFC0000u; // default profile
constexpr size_t kUserSize = 0x40000;
const char* const kOutOfRange = "データが、範囲外です！！";
const char* const kNoUserData = "ファイルにユーザ領域のデータがありません。";

std::string HexByte(unsigned value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

// Records built here from the format rules, with a checksum that can be made wrong.
std::string HexRecord(uint8_t type, uint16_t address, const Bytes& data, int checksumError = 0) {
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::string text = ":" + HexByte(static_cast<unsigned>(data.size())) + HexByte(address >> 8) +
                       HexByte(address) + HexByte(type);
    for (uint8_t b : data) {
        text += HexByte(b);
        sum += b;
    }
    return text + HexByte(0x100 - (sum & 0xFF) + static_cast<unsigned>(checksumError));
}
std::string HexData(uint16_t address, const Bytes& data, int checksumError = 0) {
    return HexRecord(0x00, address, data, checksumError);
}
std::string HexLinear(uint16_t upper, int checksumError = 0) {
    return HexRecord(0x04, 0, {uint8_t(upper >> 8), uint8_t(upper)}, checksumError);
}
std::string HexSegment(uint16_t segment) {
    return HexRecord(0x02, 0, {uint8_t(segment >> 8), uint8_t(segment)});
}
const std::string kHexEnd = ":00000001FF";

std::string SRecord(char kind, uint32_t address, const Bytes& data, int checksumError = 0) {
    int addressBytes = kind == '3' || kind == '7' ? 4 : kind == '2' || kind == '8' ? 3 : 2;
    unsigned count = static_cast<unsigned>(addressBytes + data.size() + 1);
    unsigned sum = count;
    std::string text = std::string("S") + kind + HexByte(count);
    for (int i = addressBytes - 1; i >= 0; --i) {
        unsigned byte = (address >> (8 * i)) & 0xFF;
        text += HexByte(byte);
        sum += byte;
    }
    for (uint8_t b : data) {
        text += HexByte(b);
        sum += b;
    }
    return text + HexByte(~sum + static_cast<unsigned>(checksumError));
}
const std::string kS0 = SRecord('0', 0, {'h', 'd', 'r'});
const std::string kS9 = SRecord('9', 0, {});

Bytes Pattern(size_t count, uint8_t seed) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

TEST(HexToInt, WalksFromTheLastCharacter) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"", 0},          {"0", 0},         {"9", 9},         {"a", 10},
        {"F", 15},        {"1A", 0x1A},     {"fFfF", 0xFFFF}, {"12345678", 0x12345678},
        {"FFFFFFFF", -1}, {"G1", 1},        {"1G", 0x10},     {" 1 ", 0x10},
        {":1", 1},        {"100000000", 0}, // the weight wraps past eight digits
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexToInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(SplitFirmwareLines, LfCrlfAndBareCrEndLinesAndALeadingMarkIsSkipped) {
    struct Case {
        const char* bytes;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"a\n\rb", {"a", "", "b"}},
        {"\xEF\xBB\xBF"
         "a\r\nb",
         {"a", "b"}},
        {"\xEF\xBB\xBF", {}},
        {"a\xEF\xBB\xBF", {"a\xEF\xBB\xBF"}}, // only a leading mark is one
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitFirmwareLines(c.bytes), c.lines) << '"' << c.bytes << '"';
}

class LoaderTest : public ControllerFixture {
protected:
    LoaderTest() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                           std::to_string(std::random_device{}());
        std::replace(name.begin(), name.end(), '/', '-');
        dir = fs::temp_directory_path() / ("vx7loader-" + name);
        fs::create_directories(dir);
        controller->SetDebugDisplay(true); // the loaders' log lines are debug lines
    }
    ~LoaderTest() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::string Write(const std::string& name, const Lines& lines, const char* end = "\n") {
        fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        for (const auto& line : lines)
            out << line << end;
        return path.string();
    }
    bool Load(const std::string& name, const Lines& lines) {
        return ImageOf(*controller).LoadProgramFile(Write(name, lines));
    }

    Bytes& Buffer() { return ImageOf(*controller).ImageBuffer; }
    bool Erased() const {
        const auto& b = ImageOf(*controller).ImageBuffer;
        return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0xFF; });
    }
    Bytes At(size_t offset, size_t count) const {
        const auto& b = ImageOf(*controller).ImageBuffer;
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
                     b.begin() + static_cast<std::ptrdiff_t>(offset + count));
    }
    bool Logged(const std::string& line) const {
        return std::find(memo.lines.begin(), memo.lines.end(), line) != memo.lines.end();
    }
    bool LoggedStarting(const std::string& prefix) const {
        return std::any_of(memo.lines.begin(), memo.lines.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    std::string CrcLine() const {
        char text[16];
        std::snprintf(text, sizeof text, "CRC: %04X",
                      unsigned{ImageOf(*controller).ComputeImageCrc()});
        return text;
    }
    // A loaded embedded image with zeros in front, which no file load may leave behind.
    void StartFromEmbeddedImage() {
        ASSERT_TRUE(ImageOf(*controller).LoadEmbeddedImage());
        std::fill(Buffer().begin(), Buffer().begin() + 64, uint8_t{0x00});
    }

    static bool HaveSrecCat() { return std::system("srec_cat -version > /dev/null 2>&1") == 0; }
    static bool SrecCat(const fs::path& in, const std::string& inFormat, const fs::path& out,
                        const std::string& outFormat) {
        auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
        std::string command = "srec_cat " + quoted(in) + " " + inFormat + " -o " + quoted(out) +
                              " " + outFormat + " > /dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    static Bytes RandomImage(size_t size) {
        Bytes image(size);
        std::mt19937 random(20240517);
        std::generate(image.begin(), image.end(), [&] { return static_cast<uint8_t>(random()); });
        return image;
    }
    fs::path WriteBinary(const std::string& name, const Bytes& bytes) {
        fs::path path = dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    fs::path dir;
};

const Bytes kSixteen = Pattern(16, 0x30);
const Lines kGoodHex = {HexLinear(0xFFFC), HexData(0x0000, kSixteen), kHexEnd};
const Lines kGoodMot = {kS0, SRecord('3', kUserStart, kSixteen), kS9};

TEST_F(LoaderTest, ExtensionPicksTheLoaderInAnyLetterCase) {
    struct Case {
        const char* name;
        const Lines& lines;
        bool loaded;
    } cases[] = {
        {"a.hex", kGoodHex, true},  {"b.Hex", kGoodHex, true}, {"c.HEX", kGoodHex, true},
        {"d.mot", kGoodMot, true},  {"e.MOT", kGoodMot, true}, {"f.Mot", kGoodMot, true},
        {"g.mot", kGoodHex, false}, // the extension decides, not the content
        {"h.hex", kGoodMot, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Load(c.name, c.lines), c.loaded) << c.name;
        EXPECT_EQ(ImageOf(*controller).ImageLoaded, c.loaded) << c.name;
        if (c.loaded) {
            EXPECT_EQ(At(0, 16), kSixteen) << c.name;
        }
    }
}

TEST_F(LoaderTest, OtherExtensionsAreRefusedWithNothingTouched) {
    StartFromEmbeddedImage();
    Bytes before = Buffer();
    for (const char* name :
         {"image.s19", "image.srec", "image", "image.hex.bak", "x.hex/image", "image.hexx"}) {
        EXPECT_FALSE(Load(name, kGoodHex)) << name;
        EXPECT_TRUE(ImageOf(*controller).ImageLoaded) << name;
    }
    EXPECT_EQ(Buffer(), before);
    EXPECT_TRUE(memo.lines.empty());
    EXPECT_TRUE(ui.messages.empty());
}

// However a tool ended its lines, and with or without a byte-order mark, a file written by an
// independent tool loads to the same image; blanks after a checksum are no damage.
TEST_F(LoaderTest, LineEndsAndByteOrderMarkLoadTheSameImage) {
    if (!HaveSrecCat())
        GTEST_SKIP() << "srec_cat is not installed";
    Bytes image = RandomImage(0x1000);
    fs::path bin = WriteBinary("part.bin", image);
    struct Ending {
        const char* name;
        const char* mark;
        const char* end;
    } endings[] = {{"lf", "", "\n"},
                   {"crlf", "", "\r\n"},
                   {"cr", "", "\r"},
                   {"bom-crlf", "\xEF\xBB\xBF", "\r\n"},
                   {"blanks", "", " \t\n"}};
    for (const char* format : {"-motorola", "-intel"}) {
        std::string ext = std::string(format) == "-intel" ? ".hex" : ".mot";
        fs::path made = dir / ("made" + ext);
        ASSERT_TRUE(SrecCat(bin, "-binary -offset 0xFFFC0000", made, format));
        std::ifstream in(made);
        Lines records;
        for (std::string line; std::getline(in, line);)
            records.push_back(line);
        ASSERT_GT(records.size(), 100u) << format;
        for (const auto& e : endings) {
            std::string name = e.name + ext;
            std::string path = Write(name, records, e.end);
            std::string text;
            {
                std::ifstream file(path, std::ios::binary);
                text.assign(std::istreambuf_iterator<char>(file), {});
            }
            std::ofstream(path, std::ios::binary) << e.mark << text;
            ImageOf(*controller).PrepareImageBuffer(Buffer());
            ImageOf(*controller).ImageLoaded = false;
            EXPECT_TRUE(ImageOf(*controller).LoadProgramFile(path)) << name;
            EXPECT_TRUE(ImageOf(*controller).ImageLoaded) << name;
            EXPECT_EQ(At(0, image.size()), image) << name;
            EXPECT_TRUE(std::all_of(Buffer().begin() + 0x1000, Buffer().end(), [](uint8_t b) {
                return b == 0xFF;
            })) << name;
        }
    }
    EXPECT_TRUE(ui.messages.empty());
}

// A bad record does not stop reading, but the whole load fails in the end.
TEST_F(LoaderTest, BadRecordFailsTheLoadAfterLaterGoodRecords) {
    struct Case {
        const char* name;
        Lines lines;
        const char* logLine; // after "<path> "
    } cases[] = {
        {"data.hex",
         {HexLinear(0xFFFC), HexData(0, kSixteen, 1), HexData(0x100, kSixteen)},
         "line 2: record A9, computed A8"},
        {"linear.hex",
         {HexLinear(0xFFFC, -1), HexLinear(0xFFFC), HexData(0x100, kSixteen)},
         "line 1: record FE, computed FF"},
        {"short.hex", {HexLinear(0xFFFC), HexData(0, kSixteen).substr(0, 40)}, "line 2"},
        // The checksum that is missing would have been 00.
        {"nosum.hex",
         {HexLinear(0xFFFB).substr(0, 13), HexLinear(0xFFFC), HexData(0, kSixteen)},
         "line 1"},
        {"blank.hex", {HexLinear(0xFFFC), "", HexData(0, kSixteen)}, "line 2"},
        {"data.mot",
         {SRecord('3', kUserStart, kSixteen, 1), SRecord('3', kUserStart + 16, kSixteen)},
         "line 1: record A8, computed A7"},
        {"s2.mot",
         {SRecord('3', kUserStart, kSixteen), SRecord('2', 0xFC0100, kSixteen, 2)},
         "line 2: record A8, computed A6"},
        {"short.mot", {SRecord('3', kUserStart, kSixteen).substr(0, 37), kGoodMot[1]}, "line 1"},
        {"nosum.mot", {"S305FFFFFFFD", kGoodMot[1]}, "line 1"},   // would have been 00
        {"count.mot", {"S304FFFC000000", kGoodMot[1]}, "line 1"}, // count below the address
        // Text after the checksum: two records run together, or damage.
        {"glued.hex", {HexLinear(0xFFFC) + HexData(0, kSixteen)}, "line 1"},
        {"tail.hex", {HexLinear(0xFFFC), HexData(0, kSixteen) + " ;x"}, "line 2"},
        {"glued.mot", {kGoodMot[1] + SRecord('3', kUserStart + 16, kSixteen)}, "line 1"},
        {"tail.mot", {kGoodMot[1] + "0"}, "line 1"},
    };
    for (const auto& c : cases) {
        StartFromEmbeddedImage();
        memo.lines.clear();
        std::string path = Write(c.name, c.lines);
        EXPECT_FALSE(ImageOf(*controller).LoadProgramFile(path)) << c.name;
        EXPECT_FALSE(ImageOf(*controller).ImageLoaded) << c.name;
        EXPECT_EQ(Buffer().size(), kUserSize) << c.name;
        EXPECT_TRUE(Erased()) << c.name;
        bool malformed = std::string(c.logLine).find(':') == std::string::npos;
        std::string prefix = malformed ? "Malformed record: " : "Checksum error: ";
        EXPECT_TRUE(Logged(prefix + path + " " + c.logLine)) << c.name;
        EXPECT_TRUE(Logged(CrcLine())) << c.name;
        EXPECT_FALSE(LoggedStarting("プログラムデータ読み込み終了")) << c.name;
    }
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(LoaderTest, S2RecordKeepsTheTopByteOfAnEarlierS3) {
    ASSERT_TRUE(Load(
        "s2.mot", {SRecord('3', 0xFFFD1234, kSixteen), SRecord('2', 0xFE0010, Pattern(4, 0x90))}));
    EXPECT_EQ(At(0x11234, 16), kSixteen);
    EXPECT_EQ(At(0x20010, 4), Pattern(4, 0x90));
    EXPECT_TRUE(Logged("プログラムデータ読み込み終了[20Bytes]"));
}

TEST_F(LoaderTest, SilentAddressPatternIsSkippedWithoutAMessage) {
    struct Case {
        const char* name;
        Lines lines;
    } cases[] = {
        {"low.hex", {HexSegment(0xF000), HexData(0xFF00, kSixteen)}},
        {"high.hex", {HexSegment(0xF000), HexData(0xFFFF, kSixteen)}},
        {"linear.hex", {HexLinear(0x123F), HexData(0xFF80, kSixteen)}},
        {"s3.mot", {SRecord('3', 0x000FFF00, kSixteen)}},
        {"pattern.mot", {SRecord('3', 0x123FFFAB, kSixteen)}},
        {"s2.mot", {SRecord('2', 0x0FFF80, kSixteen)}},
    };
    for (auto& c : cases) {
        if (std::string(c.name).ends_with(".hex"))
            c.lines.insert(c.lines.end(), {HexLinear(0xFFFC), HexData(0x20, Pattern(3, 1))});
        else
            c.lines.push_back(SRecord('3', kUserStart + 0x20, Pattern(3, 1)));
        memo.lines.clear();
        EXPECT_TRUE(Load(c.name, c.lines)) << c.name;
        EXPECT_EQ(At(0x20, 3), Pattern(3, 1)) << c.name;
        EXPECT_TRUE(Logged("プログラムデータ読み込み終了[3Bytes]")) << c.name;
    }
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(LoaderTest, AddressOutsideTheUserAreaStopsAtOnce) {
    struct Case {
        const char* name;
        Lines lines;
    } cases[] = {
        {"segment.hex",
         {HexLinear(0xFFFC), HexData(0, kSixteen), HexSegment(0x1000), HexData(0, kSixteen),
          HexData(0x10, kSixteen), HexData(0x20, kSixteen, 1)}},
        {"below.hex",
         {HexLinear(0xFFFB), HexData(0xFFF0, kSixteen), HexData(0, kSixteen),
          HexData(0x20, kSixteen, 1)}},
        {"below.mot",
         {SRecord('3', kUserStart - 1, kSixteen), SRecord('3', 0x10, kSixteen),
          SRecord('3', kUserStart, kSixteen, 1)}},
        {"s2.mot", {SRecord('2', 0x001000, {}), SRecord('2', 0x002000, kSixteen, 1)}},
    };
    for (const auto& c : cases) {
        StartFromEmbeddedImage();
        memo.lines.clear();
        ui.messages.clear();
        EXPECT_FALSE(Load(c.name, c.lines)) << c.name;
        EXPECT_EQ(ui.messages, Lines{kOutOfRange}) << c.name;
        EXPECT_FALSE(LoggedStarting("Checksum error")) << c.name << ": read on after the stop";
        EXPECT_FALSE(ImageOf(*controller).ImageLoaded) << c.name;
        EXPECT_TRUE(Erased()) << c.name;
    }
}

TEST_F(LoaderTest, HexRecordsThatCarryNothingToPlaceAreIgnoredUnchecked) {
    Lines lines = {
        HexLinear(0xFFFC),
        ":81000000" + std::string(2 * 0x81, '0') + "00", // longer than 128 bytes
        ":FF0000000000",                                 // also over 128, and short
        ":0400000500000000FF",                           // start address, bad checksum
        ":0400000300000000FF",
        HexData(0x40, kSixteen),
        ":00000001FE", // end of file, bad checksum
    };
    EXPECT_TRUE(Load("ignored.hex", lines));
    EXPECT_EQ(At(0x40, 16), kSixteen);
    EXPECT_TRUE(Logged("プログラムデータ読み込み終了[16Bytes]"));
}

TEST_F(LoaderTest, MotLinesOtherThanS2AndS3AreIgnored) {
    Lines lines = {kS0,
                   "",
                   "s3 lower case",
                   SRecord('1', 0x1000, kSixteen, 1),
                   "S5030001FB",
                   SRecord('3', kUserStart + 8, kSixteen),
                   SRecord('7', 0, {}, 1),
                   kS9,
                   "S"};
    EXPECT_TRUE(Load("other.mot", lines));
    EXPECT_EQ(At(8, 16), kSixteen);
}

TEST_F(LoaderTest, HexLinearAndSegmentBasesReplaceEachOther) {
    Lines lines = {
        HexLinear(0xFFFC),
        HexData(0x0000, Pattern(4, 1)), // 0xFFFC0000
        HexSegment(0xF000),
        HexData(0xFF00, Pattern(4, 2)), // 0x000FFF00: silent
        HexLinear(0xFFFD),
        HexData(0x0010, Pattern(4, 3)), // 0xFFFD0010
        HexSegment(0x0000),
        HexLinear(0xFFFF),
        HexData(0x1234, Pattern(4, 4)), // 0xFFFF1234
    };
    EXPECT_TRUE(Load("bases.hex", lines));
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(At(0x00000, 4), Pattern(4, 1));
    EXPECT_EQ(At(0x10010, 4), Pattern(4, 3));
    EXPECT_EQ(At(0x31234, 4), Pattern(4, 4));
    EXPECT_TRUE(Logged("プログラムデータ読み込み終了[12Bytes]"));
}

TEST_F(LoaderTest, RecordRunningPastTheEndLengthensTheBuffer) {
    Bytes tail = Pattern(16, 0xA0);
    struct Case {
        const char* name;
        Lines lines;
    } cases[] = {
        {"end.hex", {HexLinear(0xFFFF), HexData(0xFFF8, tail)}},
        {"end.mot", {SRecord('3', 0xFFFFFFF8, tail)}},
    };
    for (const auto& c : cases) {
        ImageOf(*controller).PrepareImageBuffer(Buffer());
        EXPECT_TRUE(Load(c.name, c.lines)) << c.name;
        EXPECT_EQ(Buffer().size(), kUserSize + 8) << c.name;
        EXPECT_EQ(At(kUserSize - 8, 16), tail) << c.name;
    }
}

TEST_F(LoaderTest, BufferOutsideTheProfileIsGrownBeforeWriting) {
    // A profile changed after the buffer was sized: the area is larger than the buffer.
    controller->SetDeviceProfile(kCpuRX231, 18);
    ASSERT_LT(Buffer().size(),
              size_t{controller->Profile().UserAreaEnd - controller->Profile().UserAreaStart});
    EXPECT_TRUE(Load("far.mot", {SRecord('3', 0xFFF00010, kSixteen)}));
    EXPECT_EQ(Buffer().size(), 0x100020u);
    EXPECT_EQ(At(0x100010, 16), kSixteen);
}

TEST_F(LoaderTest, EveryLoadStartsFromErasedFlash) {
    const Lines second[] = {
        {HexLinear(0xFFFC), HexData(0x100, Pattern(2, 9))},
        {SRecord('3', kUserStart + 0x100, Pattern(2, 9))},
    };
    for (const auto& lines : second) {
        StartFromEmbeddedImage();
        ASSERT_TRUE(Load("first.mot", {SRecord('3', kUserStart + 0x200, kSixteen)}));
        bool hex = lines[0][0] == ':';
        ASSERT_TRUE(Load(hex ? "second.hex" : "second.mot", lines));
        Bytes expected(kUserSize, 0xFF);
        expected[0x100] = 9;
        expected[0x101] = 16;
        EXPECT_EQ(Buffer(), expected) << (hex ? "hex" : "mot");
    }
}

TEST_F(LoaderTest, FileWithoutUserAreaDataFails) {
    struct Case {
        const char* name;
        Lines lines;
    } cases[] = {
        {"eof.hex", {kHexEnd}},
        {"empty.hex", {}},
        {"silent.hex", {HexSegment(0xF000), HexData(0xFF00, kSixteen), kHexEnd}},
        {"zero.hex", {HexLinear(0xFFFC), HexData(0, {}), kHexEnd}},
        {"header.mot", {kS0, kS9}},
        {"s1.mot", {kS0, SRecord('1', 0x1000, kSixteen), kS9}},
    };
    for (const auto& c : cases) {
        StartFromEmbeddedImage();
        memo.lines.clear();
        ui.messages.clear();
        EXPECT_FALSE(Load(c.name, c.lines)) << c.name;
        EXPECT_FALSE(ImageOf(*controller).ImageLoaded) << c.name;
        EXPECT_TRUE(Erased()) << c.name;
        EXPECT_EQ(ui.messages, Lines{kNoUserData}) << c.name;
        EXPECT_TRUE(Logged(CrcLine())) << c.name;
    }
}

TEST_F(LoaderTest, UnreadableFileLeavesBufferAndFlagAsTheyWere) {
    fs::create_directories(dir / "folder.mot");
    for (bool loaded : {true, false}) {
        StartFromEmbeddedImage();
        ImageOf(*controller).ImageLoaded = loaded;
        Bytes before = Buffer();
        for (fs::path path : {dir / "missing.hex", dir / "folder.mot"}) {
            ui.messages.clear();
            EXPECT_FALSE(ImageOf(*controller).LoadProgramFile(path.string())) << path;
            EXPECT_EQ(ui.messages, Lines{path.string() + "を読み込めません。"}) << path;
            EXPECT_EQ(ImageOf(*controller).ImageLoaded, loaded) << path;
            EXPECT_EQ(Buffer(), before) << path;
        }
    }
}

TEST_F(LoaderTest, PathLongerThan255CharactersIsUsedWhole) {
    std::string name =
        std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(100, 'f') + ".mot";
    std::string path = Write(name, kGoodMot);
    ASSERT_GT(path.size(), 300u);
    EXPECT_TRUE(ImageOf(*controller).LoadProgramFile(path));
    EXPECT_EQ(At(0, 16), kSixteen);
}

// Files written by an independent tool load to exactly the bytes it writes back as binary.
TEST_F(LoaderTest, RoundTripWithSrecCat) {
    if (!HaveSrecCat())
        GTEST_SKIP() << "srec_cat is not installed";
    Bytes image = RandomImage(kUserSize);
    fs::path bin = WriteBinary("image.bin", image);

    struct Case {
        const char* file;
        const char* format;
        const char* writeOptions;
        const char* leading;
    } cases[] = {{"image.mot", "-motorola", "-address-length=4", "S3"},
                 {"image.hex", "-intel", "", ":02000004"}};
    for (const auto& c : cases) {
        fs::path file = dir / c.file;
        fs::path back = dir / (std::string(c.file) + ".bin");
        ASSERT_TRUE(SrecCat(bin, "-binary -offset 0xFFFC0000", file,
                            std::string(c.format) + " " + c.writeOptions));
        ASSERT_TRUE(SrecCat(file, std::string(c.format) + " -offset -0xFFFC0000", back, "-binary"));
        std::ifstream in(back, std::ios::binary);
        Bytes expected((std::istreambuf_iterator<char>(in)), {});
        ASSERT_EQ(expected, image) << c.file;
        std::ifstream text(file);
        std::string content((std::istreambuf_iterator<char>(text)), {});
        ASSERT_NE(content.find(std::string("\n") + c.leading), std::string::npos) << c.file;

        ImageOf(*controller).PrepareImageBuffer(Buffer());
        memo.lines.clear();
        EXPECT_TRUE(ImageOf(*controller).LoadProgramFile(file.string())) << c.file;
        EXPECT_TRUE(ImageOf(*controller).ImageLoaded) << c.file;
        EXPECT_EQ(Buffer(), expected) << c.file;
        EXPECT_TRUE(Logged("プログラムデータ読み込み終了[262144Bytes]")) << c.file;
        char crc[16];
        std::snprintf(crc, sizeof crc, "CRC: %04X",
                      unsigned{crc16x25::Compute(expected.data(), 0x3C000)});
        EXPECT_TRUE(Logged(crc)) << c.file;
    }
    EXPECT_TRUE(ui.messages.empty());
}

} // namespace
