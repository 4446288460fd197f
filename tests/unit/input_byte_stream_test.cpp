// 80-bit extended conversion, big-endian readers and the byte stream under them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "../fixtures/input/builders.h"
#include "input/audio_input.h"
#include "input/byte_stream.h"
#include "input/extended_float.h"

using namespace quavrel::app;
using input_fixtures::ext80;

namespace {

double convert(const std::string& bytes) {
    return extended_to_double(reinterpret_cast<const unsigned char*>(bytes.data()));
}

std::FILE* file_with(const std::string& bytes) {
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

}  // namespace

TEST(ExtendedFloat, SampleRates) {
    EXPECT_EQ(convert(std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10)), 44100.0);
    for (uint32_t r : {48000u, 22050u, 8000u, 1u, 96000u, 4294967295u}) EXPECT_EQ(convert(ext80(r)), double(r)) << r;
}

TEST(ExtendedFloat, SpecialValues) {
    EXPECT_EQ(convert(std::string(10, '\0')), 0.0);
    // Sign bit alone: negative zero.
    const double nz = convert(std::string("\x80\0\0\0\0\0\0\0\0\0", 10));
    EXPECT_EQ(nz, 0.0);
    EXPECT_TRUE(std::signbit(nz));
    // A denormal (exponent 0, significand non-zero) is far below double range.
    EXPECT_EQ(convert(std::string("\0\0\x40\0\0\0\0\0\0\x01", 10)), 0.0);
    EXPECT_EQ(convert(std::string("\x7F\xFF\x80\0\0\0\0\0\0\0", 10)), HUGE_VAL);
    EXPECT_EQ(convert(std::string("\xFF\xFF\x80\0\0\0\0\0\0\0", 10)), -HUGE_VAL);
    EXPECT_EQ(convert(std::string("\x7F\xFF\xC0\0\0\0\0\0\0\0", 10)), HUGE_VAL);  // NaN
    EXPECT_EQ(convert(std::string("\xC0\x0E\xAC\x44\0\0\0\0\0\0", 10)), -44100.0);
    // The low half of the significand keeps its weight: 1 + 2^-63.
    EXPECT_EQ(convert(std::string("\x3F\xFF\x80\0\0\0\0\0\0\x01", 10)), 1.0 + std::ldexp(1.0, -63));
    EXPECT_EQ(convert(std::string("\x3F\xFF\xC0\0\0\0\0\0\0\0", 10)), 1.5);
}

TEST(BigEndianReaders, ValuesAndEndOfInput) {
    std::FILE* f = file_with(std::string("\xFF\xFE\x12\x34\x56\x78\x40\x0E\xAC\x44\0\0\0\0\0\0\x7F\xFF\xAB", 19));
    ByteStream in(f);
    EXPECT_EQ(read_be16(in), -2);
    EXPECT_EQ(read_be32(in), 0x12345678u);
    EXPECT_EQ(read_be_extended(in), 44100.0);
    EXPECT_EQ(read_be16(in), 32767);
    EXPECT_FALSE(in.eof());
    unsigned char b[4] = {9, 9, 9, 9};
    EXPECT_EQ(in.read(b, 4), 1u);  // stops early at the end
    EXPECT_EQ(b[0], 0xAB);
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(read_be32(in), 0u);  // missing bytes read as zero
    std::fclose(f);
}

TEST(ByteStream, SeekableFileSeeksAnywhere) {
    std::string bytes(300, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i);
    std::FILE* f = file_with(bytes);
    ByteStream in(f);
    EXPECT_TRUE(in.seekable());
    unsigned char b[4];
    ASSERT_TRUE(in.seek(200));
    in.read(b, 4);
    EXPECT_EQ(b[0], 200);
    ASSERT_TRUE(in.seek(10));
    in.read(b, 4);
    EXPECT_EQ(b[3], 13);
    ASSERT_TRUE(in.seek(100));
    in.read(b, 1);
    EXPECT_EQ(b[0], 100);
    EXPECT_EQ(in.tell(), 101u);
    std::fclose(f);
}

// On a pipe the stream goes back only into the kept prefix, and reading
// across its end continues with the bytes that follow it.
TEST(ByteStream, PipeKeepsItsPrefix) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr size_t kept = ByteStream::kPrefix;
    std::string bytes(kept + 200, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i);
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fds[1]);
    std::FILE* f = fdopen(fds[0], "rb");
    ByteStream in(f);
    EXPECT_FALSE(in.seekable());
    unsigned char b[200];
    ASSERT_EQ(in.read(b, 12), 12u);
    ASSERT_TRUE(in.seek(0));
    ASSERT_EQ(in.read(b, 40), 40u);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(b[i], i);
    ASSERT_TRUE(in.seek(50));  // forward, still kept
    ASSERT_TRUE(in.seek(30));
    ASSERT_EQ(in.read(b, 40), 40u);
    EXPECT_EQ(b[39], 69);
    ASSERT_TRUE(in.seek(kept + 120));  // forward past the prefix: by reading
    ASSERT_EQ(in.read(b, 1), 1u);
    EXPECT_EQ(b[0], uint8_t(kept + 120));
    // Behind the bytes read: the prefix no longer joins the bytes ahead.
    EXPECT_FALSE(in.seek(kept + 100));
    EXPECT_FALSE(in.seek(5));
    std::fclose(f);
}
