// Bit writer: bit order, counts, the end of the stream at close, and write
// errors; the output file it writes to.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "output/bitstream.h"
#include "output/console.h"
#include "output/output_file.h"
#include "support.h"

using namespace quavrel;

namespace {

// Checks the bit writer and the output file it writes to by putting known bits into real files and
// comparing what comes back. A test either hands a body to written(), which opens, runs, closes
// and reads back, or drives a BitStream itself through open_file(). Contents are compared after
// close_bit_stream_w(), because bits still held in the buffer reach the file no later than that
// call. The failure tests expect a FatalError, and the last one follows an OutputFile through
// open, begin and release.
void open_file(BitStream& bs, const std::string& path, int capacity = 4096) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // ASSERT macros need a function that returns void, hence the writer passed by reference. On
    // failure this leaves the helper alone; the calling test runs on with an unopened writer.
    ASSERT_NE(f, nullptr) << path;
    bs.open_stream(f, path, capacity, true);
}

// Writes through a writer created on `path` by `body`, closes it, returns the file.
template <class F>
std::string written(const std::string& path, F body, int capacity = 4096) {
    BitStream bs;
    open_file(bs, path, capacity);
    body(bs);
    bs.close_bit_stream_w();
    return qtest::read_file(path);
}

// Appends byte by byte, so zeros inside the list count towards the length: {0xC0, 0, 0, 0, 0x80}
// gives five characters.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

}  // namespace

TEST(BitWriter, PacksMostSignificantBitFirstAndWritesThePartialByte) {
    qtest::TempDir dir;
    struct Case {
        const char* what;
        // A plain function pointer, so a case's lambda cannot capture the test's locals.
        void (*body)(BitStream&);
        std::string expected;
    };
    // Worked values: 0x1FF cut to 4 bits is 1111, padded to 0xF0. put1bit of 2, 3, -2, 1 gives
    // 0101, so 0x50. A one followed by 0x80000001 makes 33 bits, whose last one opens a fifth
    // byte, 0x80.
    const Case cases[] = {
        {"12 ones then a one",
         [](BitStream& bs) { bs.putbits(0xFFF, 12); bs.put1bit(1); }, bytes({0xFF, 0xF8})},
        {"value wider than the count",
         [](BitStream& bs) { bs.putbits(0x1FF, 4); }, bytes({0xF0})},
        {"only the lowest bit of put1bit counts",
         [](BitStream& bs) { bs.put1bit(2); bs.put1bit(3); bs.put1bit(-2); bs.put1bit(1); },
         bytes({0x50})},
        {"count 0 writes nothing",
         [](BitStream& bs) { bs.putbits(0xFFFFFFFF, 0); bs.putbits(0x5, 3); }, bytes({0xA0})},
        {"32-bit value across byte boundaries",
         [](BitStream& bs) { bs.put1bit(1); bs.putbits(0x80000001u, 32); }, bytes({0xC0, 0, 0, 0, 0x80})},
        {"byte-aligned stream ends with its last byte",
         [](BitStream& bs) { bs.putbits(0xAB, 8); bs.putbits(0xCD, 8); }, bytes({0xAB, 0xCD})},
        {"open and close only", [](BitStream&) {}, ""},
    };
    for (const Case& c : cases) {
        // The cases share one path. Mode "wb" empties it at every open, without which the last
        // case would find the bytes of the one before.
        const std::string path = dir.file("out.mp2");
        EXPECT_EQ(written(path, c.body), c.expected) << c.what;
    }
}

TEST(BitWriter, SstellCountsEveryBitIncludingBuffered) {
    qtest::TempDir dir;
    BitStream bs;
    open_file(bs, dir.file("o"));
    EXPECT_EQ(bs.sstell(), 0u);
    bs.putbits(0xFFF, 12);
    bs.put1bit(1);
    EXPECT_EQ(bs.sstell(), 13u);
    bs.putbits(0, 0);
    EXPECT_EQ(bs.sstell(), 13u);
    for (int i = 0; i < 5000; ++i) bs.putbits(0x3FF, 10);  // crosses several buffer fills
    // 50013 bits are 6251 whole bytes and 5 bits, so the total has to join bytes already passed on
    // with an unfinished one.
    EXPECT_EQ(bs.sstell(), 13u + 50000u);
    bs.close_bit_stream_w();
}

TEST(BitWriter, ExactlyOneBufferOfBytesIsWrittenWhole) {
    qtest::TempDir dir;
    // The data fills the first capacity exactly, leaves one byte over with 7 (585 * 7 = 4095), and
    // with 1 fills the buffer at every byte.
    for (int capacity : {4096, 7, 1}) {
        char name[16];
        std::snprintf(name, sizeof name, "b%d", capacity);
        const std::string path = dir.file(name);
        // putbits keeps the low 8 bits, as the cast in the comparison does: i = 37 gives 260,
        // stored as 4. Neighbouring bytes differ, so a lost or doubled one shows.
        const std::string got = written(
            path, [](BitStream& bs) { for (int i = 0; i < 4096; ++i) bs.putbits(static_cast<uint32_t>(i * 7 + 1), 8); },
            capacity);
        // Must stop the test on a short file, since the loop below indexes all 4096 bytes.
        ASSERT_EQ(got.size(), 4096u) << capacity;
        for (int i = 0; i < 4096; ++i)
            ASSERT_EQ(static_cast<uint8_t>(got[i]), static_cast<uint8_t>(i * 7 + 1)) << capacity << " byte " << i;
    }
}

// Random counts 0..32 against a plain bit list: the file is the bit string in order.
TEST(BitWriter, RandomWritesMatchAReferenceBitList) {
    qtest::TempDir dir;
    std::mt19937 rng(12345);
    std::vector<bool> ref;
    const std::string path = dir.file("r");
    BitStream bs;
    open_file(bs, path);
    for (int i = 0; i < 20000; ++i) {
        // Drawn even when put1bit is chosen and the count goes unused; 33 makes the full width of
        // 32 possible.
        const int count = static_cast<int>(rng() % 33);
        const uint32_t value = rng();
        if (rng() % 4 == 0) {
            bs.put1bit(static_cast<int>(value));
            ref.push_back(value & 1);
        } else {
            bs.putbits(value, count);
            // Highest bit of the field first, as the writer packs them. Count 0 adds nothing, and
            // the shift never exceeds 31.
            for (int b = count - 1; b >= 0; --b) ref.push_back((value >> b) & 1);
        }
    }
    ASSERT_EQ(bs.sstell(), ref.size());
    bs.close_bit_stream_w();
    const std::string got = qtest::read_file(path);
    // Partial last byte padded with zeros.
    ASSERT_EQ(got.size(), (ref.size() + 7) / 8);
    // Runs over the padding as well, where a zero is expected. Bit 10, for example, is in byte 1
    // at shift 5.
    for (size_t i = 0; i < got.size() * 8; ++i) {
        const bool bit = (static_cast<uint8_t>(got[i / 8]) >> (7 - i % 8)) & 1;
        ASSERT_EQ(bit, i < ref.size() ? static_cast<bool>(ref[i]) : false) << "bit " << i;
    }
}

TEST(OutputFile, OutputThatCannotBeCreatedIsFatal) {
    qtest::TempDir dir;
    // Two ways to fail: the name is a directory, or its parent directories do not exist.
    for (const std::string& name : {dir.path(), dir.file("missing/dir/out.mp2")}) {
        OutputFile out;
        try {
            out.open(name);
            // Reached when open() returns normally. ADD_FAILURE records it without leaving the
            // test, so the other name is still tried.
            ADD_FAILURE() << "no error for " << name;
        } catch (const FatalError& e) {
            EXPECT_EQ(e.exit_code(), 1);
            EXPECT_EQ(e.stream(), Stream::Out);
            EXPECT_EQ(std::string(e.what()), "Could not create \"" + name + "\".\n");
        }
    }
}

// A full device accepts the open but no byte: the error must surface, naming the output.
TEST(BitWriter, WriteErrorsAreFatalAndNameTheOutput) {
    struct Case {
        const char* what;
        int bytes_written;
    };
    // Ten bytes fit in the buffer of 4096, so the device refuses them at the close; 100000 do not
    // fit, so putbits itself can throw. The try block therefore spans both calls.
    for (const Case& c : {Case{"error at close", 10}, Case{"error while writing", 100000}}) {
        BitStream bs;
        open_file(bs, "/dev/full");
        try {
            for (int i = 0; i < c.bytes_written; ++i) bs.putbits(0x55, 8);
            bs.close_bit_stream_w();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const FatalError& e) {
            EXPECT_EQ(e.exit_code(), 1) << c.what;
            EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// Until begin() an existing file keeps its bytes, and a file the run created
// goes again when the run is refused.
TEST(OutputFile, NothingIsDestroyedBeforeBegin) {
    qtest::TempDir dir;
    const std::string existing = dir.file("keep.mp2"), fresh = dir.file("new.mp2");
    qtest::write_file(existing, "precious");
    {
        // Neither file gets a begin(), so leaving this scope stands for a refused run.
        OutputFile a, b;
        a.open(existing);
        b.open(fresh);
        EXPECT_EQ(qtest::read_file(existing), "precious");
        EXPECT_TRUE(std::filesystem::exists(fresh));
    }
    EXPECT_EQ(qtest::read_file(existing), "precious");
    EXPECT_FALSE(std::filesystem::exists(fresh));
    {
        OutputFile a, b;
        a.open(existing);
        b.open(fresh);
        a.begin();
        b.begin();
        // release() hands over the FILE pointer, and the test has to close it. After begin() the
        // existing file is empty and the new one outlives its OutputFile.
        std::fclose(a.release());
        std::fclose(b.release());
    }
    EXPECT_EQ(qtest::read_file(existing), "");
    EXPECT_TRUE(std::filesystem::exists(fresh));
}
