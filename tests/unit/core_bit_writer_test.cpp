// Bit writer: bit order, counts, the end of the stream at close, and write
// errors; the output file it writes to.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "console.h"
#include "output_file.h"
#include "support.h"

using namespace quavrel;

namespace {

// The bytes a writer holds after `body`, a byte being filled completed with zeros.
template <class F>
std::string written(F body) {
    BitWriter bs;
    body(bs);
    bs.pad_to_byte();
    return std::string(bs.bytes().begin(), bs.bytes().end());
}

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

}  // namespace

TEST(BitWriter, PacksMostSignificantBitFirstAndCompletesThePartialByte) {
    struct Case {
        const char* what;
        void (*body)(BitWriter&);
        std::string expected;
    };
    const Case cases[] = {
        {"12 ones then a one",
         [](BitWriter& bs) { bs.put_bits(0xFFF, 12); bs.put_bit(1); }, bytes({0xFF, 0xF8})},
        {"value wider than the count",
         [](BitWriter& bs) { bs.put_bits(0x1FF, 4); }, bytes({0xF0})},
        {"only the lowest bit of put_bit counts",
         [](BitWriter& bs) { bs.put_bit(2); bs.put_bit(3); bs.put_bit(-2); bs.put_bit(1); },
         bytes({0x50})},
        {"count 0 writes nothing",
         [](BitWriter& bs) { bs.put_bits(0xFFFFFFFF, 0); bs.put_bits(0x5, 3); }, bytes({0xA0})},
        {"32-bit value across byte boundaries",
         [](BitWriter& bs) { bs.put_bit(1); bs.put_bits(0x80000001u, 32); }, bytes({0xC0, 0, 0, 0, 0x80})},
        {"byte-aligned stream ends with its last byte",
         [](BitWriter& bs) { bs.put_bits(0xAB, 8); bs.put_bits(0xCD, 8); }, bytes({0xAB, 0xCD})},
        {"nothing written", [](BitWriter&) {}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(written(c.body), c.expected) << c.what;
}

TEST(BitWriter, BitsWrittenCountsEveryBitTakenOrNot) {
    BitWriter bs;
    EXPECT_EQ(bs.bits_written(), 0u);
    bs.put_bits(0xFFF, 12);
    bs.put_bit(1);
    EXPECT_EQ(bs.bits_written(), 13u);
    bs.put_bits(0, 0);
    EXPECT_EQ(bs.bits_written(), 13u);
    EXPECT_EQ(bs.bytes().size(), 1u);  // the byte being filled is not among them
    std::vector<uint8_t> out;
    bs.take(out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xFF}));
    EXPECT_TRUE(bs.bytes().empty());
    for (int i = 0; i < 5000; ++i) bs.put_bits(0x3FF, 10);
    EXPECT_EQ(bs.bits_written(), 13u + 50000u);
    bs.take(out);
    EXPECT_EQ(out.size(), (13u + 50000u) / 8);
}

// Random counts 0..32 against a plain bit list: the file is the bit string in order.
TEST(BitWriter, RandomWritesMatchAReferenceBitList) {
    std::mt19937 rng(12345);
    std::vector<bool> ref;
    BitWriter bs;
    for (int i = 0; i < 20000; ++i) {
        const int count = static_cast<int>(rng() % 33);
        const uint32_t value = rng();
        if (rng() % 4 == 0) {
            bs.put_bit(static_cast<int>(value));
            ref.push_back(value & 1);
        } else {
            bs.put_bits(value, count);
            for (int b = count - 1; b >= 0; --b) ref.push_back((value >> b) & 1);
        }
    }
    ASSERT_EQ(bs.bits_written(), ref.size());
    bs.pad_to_byte();
    const std::string got(bs.bytes().begin(), bs.bytes().end());
    // Partial last byte padded with zeros.
    ASSERT_EQ(got.size(), (ref.size() + 7) / 8);
    for (size_t i = 0; i < got.size() * 8; ++i) {
        const bool bit = (static_cast<uint8_t>(got[i / 8]) >> (7 - i % 8)) & 1;
        ASSERT_EQ(bit, i < ref.size() ? static_cast<bool>(ref[i]) : false) << "bit " << i;
    }
}

// Runs of wide values (1..56 bits) between single writes, some runs empty,
// and bytes taken in between: the same bit string, the count and the taken
// bytes at every point.
TEST(BitWriter, RunsAndSingleWritesMatchAReferenceBitList) {
    std::mt19937_64 rng(777);
    std::vector<bool> ref;
    std::vector<uint8_t> taken;
    BitWriter bs;
    for (int round = 0; round < 3000; ++round) {
        const int kind = static_cast<int>(rng() % 3);
        if (kind == 0) {
            const int count = static_cast<int>(rng() % 33);
            const uint32_t value = static_cast<uint32_t>(rng());
            bs.put_bits(value, count);
            for (int b = count - 1; b >= 0; --b) ref.push_back((value >> b) & 1);
        } else if (kind == 1) {
            // A run no longer than its room, which may be far above what the buffer holds.
            const int values = static_cast<int>(rng() % 40);
            std::vector<int> counts(static_cast<size_t>(values));
            uint64_t room = 0;
            for (int& c : counts) room += static_cast<uint64_t>(c = 1 + static_cast<int>(rng() % 56));
            BitWriter::Run run(bs, room + rng() % 3 * 4000);
            for (int c : counts) {
                const uint64_t value = rng() & ((uint64_t{1} << c) - 1);
                run.put(value, c);
                for (int b = c - 1; b >= 0; --b) ref.push_back((value >> b) & 1);
            }
        } else if (rng() % 8 == 0) {
            bs.take(taken);
        }
        ASSERT_EQ(bs.bits_written(), ref.size()) << "round " << round;
        ASSERT_EQ(taken.size() + bs.bytes().size(), ref.size() / 8) << "round " << round;
    }
    bs.pad_to_byte();
    bs.take(taken);
    ASSERT_EQ(taken.size(), (ref.size() + 7) / 8);
    for (size_t i = 0; i < taken.size() * 8; ++i) {
        const bool bit = (taken[i / 8] >> (7 - i % 8)) & 1;
        ASSERT_EQ(bit, i < ref.size() ? static_cast<bool>(ref[i]) : false) << "bit " << i;
    }
}

TEST(OutputFile, OutputThatCannotBeCreatedIsFatal) {
    qtest::TempDir dir;
    for (const std::string& name : {dir.path(), dir.file("missing/dir/out.mp2")}) {
        app::OutputFile out;
        try {
            out.open(name);
            ADD_FAILURE() << "no error for " << name;
        } catch (const app::FatalError& e) {
            EXPECT_EQ(e.exit_code(), 1);
            EXPECT_EQ(e.stream(), app::Stream::Out);
            EXPECT_EQ(std::string(e.what()).rfind("Could not create \"" + name + "\": ", 0), 0u) << e.what();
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
        app::OutputFile a, b;
        a.open(existing);
        b.open(fresh);
        EXPECT_EQ(qtest::read_file(existing), "precious");
        EXPECT_TRUE(std::filesystem::exists(fresh));
    }
    EXPECT_EQ(qtest::read_file(existing), "precious");
    EXPECT_FALSE(std::filesystem::exists(fresh));
    {
        app::OutputFile a, b;
        a.open(existing);
        b.open(fresh);
        a.begin();
        b.begin();
        std::fclose(a.release());
        std::fclose(b.release());
    }
    EXPECT_EQ(qtest::read_file(existing), "");
    EXPECT_TRUE(std::filesystem::exists(fresh));
}
