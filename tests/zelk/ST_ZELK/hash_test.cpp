// Digests and ciphers of the application's strings, checked against the
// published test vectors and against openssl on random inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/support/syscall_fixture.h"

using zelk::test::SyscallCall;

namespace {

// Reads the digits in pairs, so "2b7e" gives the two bytes 0x2b and 0x7e. The bound i + 1 < size
// drops a lone last digit, and std::stoi throws when a pair does not start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Inverse of unhex, in lower case like the expected strings. Taking each byte as unsigned char
// keeps the table index in 0-15: 0xd4 gives 'd' then '4', while a signed char would give a
// negative index.
std::string hex(std::string_view b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Keeps the low 8 bits of each generator value, so zero bytes and bytes above 127 occur too. The
// callers seed the generator with constants, so a failing input comes back on the next run.
std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// openssl <args> over `input` (through a temporary file); its raw output.
std::string openssl(const std::string& args, const std::string& input) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/zelk_hash_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  // The shell does the redirection. Error text is dropped, so a failing openssl shows up through
  // the exit status checked below.
  const std::string cmd = "openssl " + args + " < " + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // The output is binary and may hold zero bytes, so it is appended by count. A failed popen skips
  // the loop.
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A failed popen is turned into -1, so it fails the same check as a non-zero exit status. EXPECT
  // does not return, so the temporary file is still removed.
  EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0) << cmd;
  unlink(path);
  return out;
}

// One digest call; returns the result string's characters.
std::string digest(const char* call, const std::string& data, const std::string& in, uint8_t mode, uint16_t total,
                   uint8_t capacity = 20) {
  // Parameter block: data at 0, input digest at 4, mode byte at 8, 16-bit total at 9, result at
  // 11. The result variable starts as "stale", so a test that expects "" proves that the call
  // cleared it. The default capacity of 20 is the size of a SHA-1 digest; MD5 needs 16.
  SyscallCall c;
  c.str(0, data);
  c.str(4, in);
  c.u8(8, mode);
  c.u16(9, total);
  const uint32_t result = c.str(11, "stale", capacity);
  EXPECT_EQ(c.call(call), 0);
  return SyscallCall::text(result);
}

// A single final call: mode 1, an empty input digest to start from the algorithm's initial state,
// and a total equal to the data's own length.
std::string whole_digest(const char* call, const std::string& msg) {
  return digest(call, msg, "", 1, static_cast<uint16_t>(msg.size()));
}

// Besides the empty and very short messages, the table has lengths that need a second block once
// padding is added: 56 bytes for SHA-1, 62 and 80 for MD5.
TEST(Digest, PublishedVectors) {
  struct Case {
    const char* call;
    std::string msg;
    const char* hex;
  } cases[] = {
      {"p2_sc_md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"p2_sc_md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"p2_sc_md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"p2_sc_md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"p2_sc_md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"p2_sc_md5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"p2_sc_md5", std::string(80, ' ').replace(0, 80, "1234567890123456789012345678901234567890"
                                                        "1234567890123456789012345678901234567890"),
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"p2_sc_sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"p2_sc_sha1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"p2_sc_sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (const auto& tc : cases) EXPECT_EQ(hex(whole_digest(tc.call, tc.msg)), tc.hex) << tc.call << " " << tc.msg;
}

// Lengths around the padding limits: 55 fits one block, 56-63 and 64 take a
// second one.
TEST(Digest, MatchesOpensslAcrossPaddingLimits) {
  std::mt19937 rng(1);
  // Padding adds at least 9 bytes, a marker and the 8-byte length: 55 + 9 = 64 fills one block
  // exactly and 56 spills over. 119 and 120 repeat that limit one block later, as 119 + 9 = 128.
  for (size_t len : {55u, 56u, 60u, 63u, 64u, 65u, 119u, 120u, 128u, 200u, 255u}) {
    const std::string msg = random_bytes(rng, len);
    EXPECT_EQ(whole_digest("p2_sc_md5", msg), openssl("dgst -md5 -binary", msg)) << len;
    EXPECT_EQ(whole_digest("p2_sc_sha1", msg), openssl("dgst -sha1 -binary", msg)) << len;
  }
}

// A long message hashed in pieces of 64, 128 and 192 bytes, each result
// passed back as the next call's input digest in the same variable, equals
// the digest of the whole.
TEST(Digest, PiecesEqualTheWhole) {
  std::mt19937 rng(2);
  for (const auto& [call, tool] : {std::pair{"p2_sc_md5", "dgst -md5 -binary"}, {"p2_sc_sha1", "dgst -sha1 -binary"}}) {
    for (int round = 0; round < 6; ++round) {
      // Lengths run from 64 to 1563. Messages of up to 192 bytes skip the loop below and go out as
      // one final call.
      const std::string msg = random_bytes(rng, 64 + rng() % 1500);
      SyscallCall c;
      // One 20-byte string variable serves as input digest and as result: its address goes into
      // the slot at 4 here and into the slot at 11 on the next line. The call must therefore take
      // in the old digest before it writes the new one.
      const uint32_t state = c.str(4, "", 20);
      c.u32(11, state);
      size_t pos = 0;
      // A piece is at most 192 bytes and is taken only while more than 192 remain, so the final
      // call gets between 1 and 192 bytes and is never empty.
      while (msg.size() - pos > 192) {
        // Intermediate calls accept whole 64-byte blocks, so pieces are multiples of 64.
        const size_t piece = 64 * (1 + rng() % 3);
        c.str(0, msg.substr(pos, piece));
        c.u8(8, 0);
        ASSERT_EQ(c.call(call), 0);
        // Stop here on a refusal: an empty digest passed on would make the next call start afresh,
        // and the mismatch would be reported far from its cause.
        ASSERT_NE(user_buffer[state], 0) << "intermediate call refused";
        pos += piece;
      }
      c.str(0, msg.substr(pos));
      c.u8(8, 1);
      // The total is the length of the whole message, not of the last piece, because it goes into
      // the padding.
      c.u16(9, static_cast<uint16_t>(msg.size()));
      ASSERT_EQ(c.call(call), 0);
      EXPECT_EQ(SyscallCall::text(state), openssl(tool, msg)) << call << " length " << msg.size();
    }
  }
}

// The smallest chained case, with separate variables for input and result: 64 bytes in mode 0 give
// a 16-byte intermediate state, then the remaining 10 bytes are finished with the total 74.
TEST(Digest, SplitAfterOneBlock) {
  const std::string msg(74, 'x');
  const std::string mid = digest("p2_sc_md5", msg.substr(0, 64), "", 0, 0);
  ASSERT_EQ(mid.size(), 16u);
  EXPECT_EQ(digest("p2_sc_md5", msg.substr(64), mid, 1, 74), whole_digest("p2_sc_md5", msg));
}

// In mode 0 the lengths 100, 63 and 0 are refused, as none is a positive multiple of 64. An input
// digest must have the algorithm's own size, so 8 bytes for MD5 and 16 for SHA-1 are refused as
// well. A result variable that is too small is no error: it gets the leading bytes that fit, down
// to none.
TEST(Digest, BadPiecesGiveEmptyResultsAndShortResultsAreCut) {
  const std::string block(64, 'q');
  EXPECT_EQ(digest("p2_sc_md5", std::string(100, 'q'), "", 0, 0), "");
  EXPECT_EQ(digest("p2_sc_sha1", std::string(63, 'q'), "", 0, 0), "");
  EXPECT_EQ(digest("p2_sc_md5", "", "", 0, 0), "");
  EXPECT_EQ(digest("p2_sc_md5", block, "12345678", 1, 64), "");
  EXPECT_EQ(digest("p2_sc_sha1", block, std::string(16, 'x'), 1, 64), "");
  const std::string full = whole_digest("p2_sc_sha1", block);
  EXPECT_EQ(digest("p2_sc_sha1", block, "", 1, 64, 8), full.substr(0, 8));
  EXPECT_EQ(digest("p2_sc_md5", block, "", 1, 64, 0), "");
}

// The bit length comes from the total the application gives, not from the
// bytes hashed.
TEST(Digest, TotalLengthParameterIsHashed) {
  // The same three bytes are padded with a length of 32 bits instead of 24, which must change the
  // digest.
  EXPECT_NE(digest("p2_sc_md5", "abc", "", 1, 4), whole_digest("p2_sc_md5", "abc"));
}

// Both AES calls share this block: key at 0, data at 4, result at 8. "stale" again separates a
// cleared result from an untouched one.
std::string aes(const char* call, const std::string& key, const std::string& data, uint8_t capacity = 255) {
  SyscallCall c;
  c.str(0, key);
  c.str(4, data);
  const uint32_t result = c.str(8, "stale", capacity);
  EXPECT_EQ(c.call(call), 0);
  return SyscallCall::text(result);
}

TEST(Aes128, Fips197Vectors) {
  struct Case {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(hex(aes("aes128_encrypt", unhex(tc.key), unhex(tc.plain))), tc.cipher);
    EXPECT_EQ(hex(aes("aes128_decrypt", unhex(tc.key), unhex(tc.cipher))), tc.plain);
  }
}

// 20 bytes become two blocks, the last 12 bytes being zeros, and decryption returns those zeros
// since the original length is not kept. Data of exactly 16 bytes gets no extra block, and empty
// data gives an empty result.
TEST(Aes128, ShortLastBlockIsZeroFilled) {
  const std::string key = unhex("000102030405060708090a0b0c0d0e0f");
  const std::string data = "twenty bytes of text";
  const std::string enc = aes("aes128_encrypt", key, data);
  ASSERT_EQ(enc.size(), 32u);
  EXPECT_EQ(aes("aes128_encrypt", key, data.substr(0, 16)).size(), 16u);
  EXPECT_EQ(aes("aes128_decrypt", key, enc), data + std::string(12, '\0'));
  EXPECT_EQ(aes("aes128_encrypt", key, data, 20), enc.substr(0, 20));
  EXPECT_EQ(aes("aes128_encrypt", key, ""), "");
}

// The key must be exactly 16 bytes; it is neither padded nor cut. Encryption fills a short block,
// but decryption refuses 20 bytes because a partial cipher block cannot be decrypted.
TEST(Aes128, BadKeyOrLengthGivesEmptyResult) {
  const std::string key(16, 'k');
  EXPECT_EQ(aes("aes128_encrypt", std::string(15, 'k'), "data"), "");
  EXPECT_EQ(aes("aes128_decrypt", std::string(17, 'k'), std::string(16, 'd')), "");
  EXPECT_EQ(aes("aes128_decrypt", key, std::string(20, 'd')), "");
}

TEST(Aes128, MatchesOpensslOnRandomData) {
  std::mt19937 rng(3);
  for (int round = 0; round < 8; ++round) {
    const std::string key = random_bytes(rng, 16);
    const std::string data = random_bytes(rng, 1 + rng() % 255);
    std::string padded = data;
    // Rounds up to whole blocks, so 17 becomes 32 and 255 becomes 256. With -nopad openssl needs
    // whole blocks, and the zeros match the fill of the call under test.
    padded.resize((data.size() + 15) / 16 * 16, '\0');
    // Data of 241 to 255 bytes encrypts to 256, one more than the result variable holds, so the
    // expected text is cut to 255 too.
    const std::string expected = openssl("enc -aes-128-ecb -nopad -K " + hex(key), padded).substr(0, 255);
    EXPECT_EQ(aes("aes128_encrypt", key, data), expected) << data.size();
    // A cipher text cut to 255 bytes is no longer a multiple of 16 and would be refused, so those
    // rounds check encryption alone.
    if (padded.size() <= 255) {
      EXPECT_EQ(aes("aes128_decrypt", key, expected), padded);
    }
  }
}

// Parameter block: key at 0, 16-bit skip at 4, data at 6, result at 10. RC4 XORs the data with a
// key stream, so this one call both encrypts and decrypts.
std::string rc4(const std::string& key, uint16_t skip, const std::string& data, uint8_t capacity = 255) {
  SyscallCall c;
  c.str(0, key);
  c.u16(4, skip);
  c.str(6, data);
  const uint32_t result = c.str(10, "stale", capacity);
  EXPECT_EQ(c.call("p2_sc_rc4"), 0);
  return SyscallCall::text(result);
}

TEST(Rc4, PublishedVectors) {
  EXPECT_EQ(hex(rc4("Key", 0, "Plaintext")), "bbf316e8d940af0ad3");
  EXPECT_EQ(hex(rc4("Wiki", 0, "pedia")), "1021bf0420");
  EXPECT_EQ(hex(rc4("Secret", 0, "Attack at dawn")), "4543cb48deea40ac797757fb1333");
}

TEST(Rc4, SkipRoundTripAndCut) {
  const std::string once = rc4("Secret", 300, "Attack at dawn");
  // The same key and the same skip restore the text; the skip of 300 also runs past one full pass
  // over RC4's 256-byte state.
  EXPECT_EQ(rc4("Secret", 300, once), "Attack at dawn");
  // The skipped bytes are the start of the key stream.
  EXPECT_EQ(rc4("Secret", 3, "Attack at dawn"), rc4("Secret", 0, "xxxAttack at dawn").substr(3));
  EXPECT_EQ(rc4("Key", 0, "Plaintext", 4), rc4("Key", 0, "Plaintext").substr(0, 4));
  // An empty key gives an empty result, not the plain text.
  EXPECT_EQ(rc4("", 0, "Plaintext"), "");
}

// openssl's RC4 takes a 16-byte key; a skip of n is n leading bytes dropped.
TEST(Rc4, MatchesOpensslWithSkip) {
  std::mt19937 rng(4);
  for (int round = 0; round < 6; ++round) {
    const std::string key = random_bytes(rng, 16);
    const std::string data = random_bytes(rng, 1 + rng() % 255);
    // Round 0 pins the case without a skip; the others drop up to 2999 bytes.
    const uint16_t skip = static_cast<uint16_t>(round == 0 ? 0 : rng() % 3000);
    // openssl has no skip option, so zero bytes in front use up that much key stream and are cut
    // off below. RC4 is in the legacy provider, and naming a provider explicitly means the default
    // one has to be named as well.
    const std::string stream =
        openssl("enc -provider legacy -provider default -rc4 -K " + hex(key), std::string(skip, '\0') + data);
    EXPECT_EQ(rc4(key, skip, data), stream.substr(skip)) << skip;
  }
}

}  // namespace
