// Float texts: the exact formatter of ftostr/fstr and the parser of strtof.
#include "zelk/ST_ZELK/float_text.h"

#include <algorithm>
#include <cstring>

#include "vm/syscall_params.h"

namespace {

constexpr uint32_t SIGN_BIT = 0x80000000u;
constexpr uint32_t POS_INFINITY = 0x7F800000u;
constexpr uint32_t NEG_INFINITY = 0xFF800000u;
constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;
constexpr uint8_t MAX_DIGITS = 160;

// --- Exact decimal expansion

// A decimal number as little-endian digits: m * 5^149 has 112 of them.
struct DecimalDigits {
  uint8_t d[120] = {};
  size_t n = 0;

  explicit DecimalDigits(uint32_t v) {
    do {
      d[n++] = static_cast<uint8_t>(v % 10);
      v /= 10;
    } while (v != 0);
  }
  void multiply(uint32_t factor) {
    uint64_t carry = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t x = uint64_t{d[i]} * factor + carry;
      d[i] = static_cast<uint8_t>(x % 10);
      carry = x / 10;
    }
    for (; carry != 0; carry /= 10) d[n++] = static_cast<uint8_t>(carry % 10);
  }
  // Multiplies by base^count, in steps of base^step (which fits 32 bits).
  void multiply_power(uint32_t base, unsigned step, size_t count) {
    uint32_t big = 1;
    for (unsigned i = 0; i < step; ++i) big *= base;
    for (; count >= step; count -= step) multiply(big);
    for (; count > 0; --count) multiply(base);
  }
};

// The magnitude of a finite float written exactly: integer digits ("0" when
// below 1), '.', the fraction digits without trailing zeros. m * 2^-k is
// m * 5^k / 10^k, so the fraction's k digits are the low digits of m * 5^k.
size_t exact_expansion(uint32_t bits, char* out) {
  const uint32_t exponent = (bits >> 23) & 0xFF;
  const uint32_t mantissa = bits & 0x7FFFFF;
  const uint32_t m = exponent == 0 ? mantissa : mantissa | 0x800000;
  const int e2 = exponent == 0 ? -149 : static_cast<int>(exponent) - 150;
  DecimalDigits digits(m);
  const size_t k = e2 < 0 ? static_cast<size_t>(-e2) : 0;
  digits.multiply_power(2, 31, e2 > 0 ? static_cast<size_t>(e2) : 0);
  digits.multiply_power(5, 13, k);
  auto digit_at = [&](size_t i) { return static_cast<char>('0' + (i < digits.n ? digits.d[i] : 0)); };

  size_t len = 0;
  if (digits.n <= k) {
    out[len++] = '0';
  } else {
    for (size_t i = digits.n; i-- > k;) out[len++] = digit_at(i);
  }
  out[len++] = '.';
  size_t lowest = 0;  // lowest non-zero fraction digit
  while (lowest < k && digit_at(lowest) == '0') ++lowest;
  for (size_t i = k; i-- > lowest;) out[len++] = digit_at(i);
  return len;
}

// Keeps `keep` characters and turns the rest into '0' (the '.' stays),
// rounding by the cascade: from the last character leftwards each dropped
// digit passes on a carry when it plus the incoming carry reaches 5; the
// carry reaching the kept part is added there. A carry out of the first
// digit prepends '1' (text[-1] must be writable). Returns the new start.
char* round_cascade(char* text, size_t len, size_t keep) {
  if (len <= keep) return text;
  bool carry = false;
  for (size_t i = len; i-- > keep;) {
    if (text[i] == '.') continue;
    carry = text[i] - '0' + (carry ? 1 : 0) >= 5;
    text[i] = '0';
  }
  for (size_t i = keep; carry && i-- > 0;) {
    if (text[i] == '.') continue;
    carry = text[i] == '9';
    text[i] = carry ? '0' : static_cast<char>(text[i] + 1);
  }
  if (!carry) return text;
  *--text = '1';
  return text;
}

// Removes trailing zeros after the '.' and a '.' left last.
size_t trim_fraction(const char* text, size_t len) {
  const char* dot = static_cast<const char*>(std::memchr(text, '.', len));
  if (dot == nullptr) return len;
  while (len > 0 && text[len - 1] == '0') --len;
  if (text + len - 1 == dot) --len;
  return len;
}

// "d.ddde+xxx" from the rounded plain text.
size_t exponent_form(std::string_view plain, char* out) {
  char digits[FLOAT_TEXT_MAX];
  size_t n = 0;
  int exponent = 0;
  if (plain.size() > 2 && plain.substr(0, 2) == "0.") {
    size_t zeros = plain.find_first_not_of('0', 2) - 2;
    for (char c : plain.substr(2 + zeros)) digits[n++] = c;
    exponent = -static_cast<int>(zeros + 1);
  } else {
    const size_t integer_digits = std::min(plain.find('.'), plain.size());
    for (char c : plain) {
      if (c != '.') digits[n++] = c;
    }
    exponent = static_cast<int>(integer_digits) - 1;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  size_t len = 0;
  out[len++] = digits[0];
  if (n > 1) {
    out[len++] = '.';
    std::memcpy(out + len, digits + 1, n - 1);
    len += n - 1;
  }
  const unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  out[len++] = 'e';
  out[len++] = exponent < 0 ? '-' : '+';
  out[len++] = static_cast<char>('0' + magnitude / 100);
  out[len++] = static_cast<char>('0' + magnitude / 10 % 10);
  out[len++] = static_cast<char>('0' + magnitude % 10);
  return len;
}

std::string_view special_text(uint32_t bits) {
  if (bits == POS_INFINITY) return "#INF";
  if (bits == NEG_INFINITY) return "#-INF";
  return "#NaN";
}

}  // namespace

bool p2_check_float(uint32_t bits) { return bits == ALL_ONES || (bits & 0x7FFF0000u) == 0x7F800000u; }

std::string_view p2_float_str(uint32_t bits, uint8_t mode, uint8_t digits, char* out) {
  if ((bits & POS_INFINITY) == POS_INFINITY) {
    syscall_state.pm_stat = PM_STAT_NAN;
    const std::string_view text = special_text(bits);
    std::copy(text.begin(), text.end(), out);
    return {out, text.size()};
  }
  // Plain text at out + 2: room for the sign and a carry out of the first digit.
  char* text = out + 2;
  size_t len = exact_expansion(bits, text);
  const size_t integer_chars = static_cast<size_t>(std::find(text, text + len, '.') - text);
  const size_t leading = std::find_if(text, text + len, [](char c) { return c != '0' && c != '.'; }) - text;
  size_t n = std::clamp<uint8_t>(digits, 1, MAX_DIGITS);
  // Once a non-zero integer digit and the whole integer part are kept, the
  // '.' is one of the kept characters.
  if (integer_chars > leading && n >= integer_chars && len > integer_chars + 1) ++n;
  char* start = round_cascade(text, len, n + leading);
  len = trim_fraction(start, len + static_cast<size_t>(text - start));
  const std::string_view plain(start, len);

  char exp_text[FLOAT_TEXT_MAX];
  const size_t exp_len = exponent_form(plain, exp_text);
  const bool use_exponent = mode == 1 || (mode == 0 && exp_len < plain.size());
  const std::string_view body = use_exponent ? std::string_view(exp_text, exp_len) : plain;
  size_t out_len = 0;
  if ((bits & SIGN_BIT) != 0) out[out_len++] = '-';
  std::memmove(out + out_len, body.data(), body.size());
  return {out, out_len + body.size()};
}

// --- Text to float

namespace {

// An unsigned integer of up to 768 bits, enough for 129 decimal digits
// times 2^127.
struct BigNat {
  static constexpr size_t LIMBS = 24;
  uint32_t limb[LIMBS] = {};  // little-endian

  void multiply_add(uint32_t factor, uint32_t add) {
    uint64_t carry = add;
    for (uint32_t& l : limb) {
      const uint64_t x = static_cast<uint64_t>(l) * factor + carry;
      l = static_cast<uint32_t>(x);
      carry = x >> 32;
    }
  }
  void divide(uint32_t divisor) {
    uint64_t rest = 0;
    for (size_t i = LIMBS; i-- > 0;) {
      const uint64_t x = rest << 32 | limb[i];
      limb[i] = static_cast<uint32_t>(x / divisor);
      rest = x % divisor;
    }
  }
  void shift_left(unsigned bits) {
    for (; bits >= 32; bits -= 32) {
      std::memmove(limb + 1, limb, (LIMBS - 1) * sizeof(uint32_t));
      limb[0] = 0;
    }
    if (bits == 0) return;
    for (size_t i = LIMBS; i-- > 1;) limb[i] = limb[i] << bits | limb[i - 1] >> (32 - bits);
    limb[0] <<= bits;
  }
  unsigned bit_length() const {
    for (size_t i = LIMBS; i-- > 0;) {
      if (limb[i] != 0) return static_cast<unsigned>(32 * i + 32 - __builtin_clz(limb[i]));
    }
    return 0;
  }
  bool bit(unsigned i) const { return (limb[i / 32] >> (i % 32) & 1u) != 0; }
};

constexpr int MAX_INTEGER_DIGITS = 39;
constexpr int MAX_EXPONENT = 39;  // 10^39 is beyond every float
constexpr int MAX_FRACTION_DIGITS = 90;
constexpr int FRACTION_BITS = 127;
// Below 10^-170 the value times 2^127 is below 1 for any 129 digits.
constexpr int MIN_SCALE = -170;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// floor(digits * 10^scale * 2^127) as a float: the top 24 bits, truncated;
// 0 below 2^-126, infinity from 2^128.
uint32_t scaled_to_float(BigNat value, int scale, uint32_t sign) {
  if (scale < MIN_SCALE) return 0;
  for (; scale > 0; --scale) value.multiply_add(10, 0);
  value.shift_left(FRACTION_BITS);
  for (; scale <= -9; scale += 9) value.divide(1000000000);
  for (; scale < 0; ++scale) value.divide(10);
  const unsigned bits = value.bit_length();
  if (bits < 2) return 0;
  const unsigned biased_exponent = bits - 1;  // (bits - 1 - 127) + 127
  if (biased_exponent >= 255) return sign | POS_INFINITY;
  uint32_t mantissa = 0;
  for (unsigned i = 1; i < 24; ++i) {
    mantissa <<= 1;
    if (bits > i && value.bit(bits - 1 - i)) mantissa |= 1;
  }
  return sign | biased_exponent << 23 | mantissa;
}

}  // namespace

uint32_t p2_str_to_float(std::string_view text) {
  size_t i = 0;
  auto at = [&](size_t j) { return j < text.size() ? text[j] : '\0'; };
  while (at(i) == ' ') ++i;
  uint32_t sign = 0;
  if (at(i) == '+' || at(i) == '-') sign = at(i++) == '-' ? SIGN_BIT : 0;
  while (at(i) == ' ' || at(i) == '0') ++i;

  BigNat digits;
  bool nonzero = false;
  int integer_digits = 0;
  for (; is_digit(at(i)); ++i) {
    if (++integer_digits <= MAX_INTEGER_DIGITS) digits.multiply_add(10, static_cast<uint32_t>(at(i) - '0'));
    nonzero = true;
  }
  int fraction_digits = 0;
  if (at(i) == '.') {
    for (++i; is_digit(at(i)); ++i) {
      if (fraction_digits == MAX_FRACTION_DIGITS) continue;
      ++fraction_digits;
      digits.multiply_add(10, static_cast<uint32_t>(at(i) - '0'));
      nonzero = nonzero || at(i) != '0';
    }
  }
  int exponent = 0;
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    bool negative = false;
    if (at(i) == '+' || at(i) == '-') negative = at(i++) == '-';
    for (; is_digit(at(i)); ++i) exponent = std::min(exponent * 10 + (at(i) - '0'), 100000);
    if (negative) exponent = -exponent;
  }
  // Zero times any power of ten is zero.
  if (!nonzero) return 0;
  if (integer_digits > MAX_INTEGER_DIGITS || exponent >= MAX_EXPONENT) return sign | POS_INFINITY;
  return scaled_to_float(digits, exponent - fraction_digits, sign);
}
