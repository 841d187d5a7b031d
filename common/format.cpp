// The formats are those of the C library for long double ("%*.*Lf" and
// "%.14Le", which round the exact binary value to the nearest decimal, ties
// to even), with the exponent rewritten to four digits. Formatting through
// printf costs a microsecond per number, so the common cases take a fast
// path: the value is scaled by an exact power of ten in one rounded
// multiplication or division, and the nearest integer of that product is the
// digit string. The product's error is far below 2^-10, so whenever its
// fraction is not within 2^-10 of one half, rounding the product and
// rounding the exact value give the same integer. The rest (ties and near
// ties, tiny magnitudes, infinities, NaN) goes to printf. Magnitudes of 2^63
// and more are whole numbers (the mantissa has 64 bits); all their digits
// are produced exactly from mantissa * 2^shift, in time linear in their
// number, where printf's cost grows with its square (money compounding at
// 10% a generation reaches 10^580 in a long run). The fixed form prints them
// all; the scientific form rounds them to 15 as printf does, from the top of
// the product alone unless the part left out could change the rounding.
#include "common/format.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin {
namespace {

// 10^0 .. 10^27 are exact in the 64-bit mantissa of long double.
constexpr int kExactPowers = 28;
constexpr long double kPow10[kExactPowers] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,
                                              1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
                                              1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L,
                                              1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
constexpr std::uint64_t kPow10Int[20] = {1ULL,
                                         10ULL,
                                         100ULL,
                                         1000ULL,
                                         10000ULL,
                                         100000ULL,
                                         1000000ULL,
                                         10000000ULL,
                                         100000000ULL,
                                         1000000000ULL,
                                         10000000000ULL,
                                         100000000000ULL,
                                         1000000000000ULL,
                                         10000000000000ULL,
                                         100000000000000ULL,
                                         1000000000000000ULL,
                                         10000000000000000ULL,
                                         100000000000000000ULL,
                                         1000000000000000000ULL,
                                         10000000000000000000ULL};

constexpr long double kMaxScaled = 1125899906842624.0L;  // 2^50

// The nearest integer of scaled (0 <= scaled < 2^50), unless scaled is too
// near a half for the rounding to be certain. scaled came from one rounded
// multiplication or division, so it is within 2^-64 * scaled of the exact
// product; the margin doubles that and adds a floor for tiny values.
bool RoundCertain(long double scaled, std::uint64_t& n) {
  // Signed conversions are single x87 instructions; unsigned ones are not.
  const auto whole = static_cast<std::int64_t>(scaled);
  const long double frac = scaled - static_cast<long double>(whole);
  const long double margin = scaled * 0x1p-62L + 0x1p-40L;
  if (std::fabs(frac - 0.5L) < margin) return false;
  n = static_cast<std::uint64_t>(whole) + (frac > 0.5L ? 1 : 0);
  return true;
}

// |value| * 10^k for |k| <= 27, with one rounding.
bool ScaleExact(long double magnitude, int k, long double& scaled) {
  if (k >= kExactPowers || k <= -kExactPowers) return false;
  scaled = k >= 0 ? magnitude * kPow10[k] : magnitude / kPow10[-k];
  return true;
}

static_assert(std::numeric_limits<long double>::digits == 64, "x87 80-bit long double expected");

// The exponent b of magnitude in [2^b, 2^(b+1)), read from the 80-bit
// representation (sign and exponent in bytes 8 and 9). Normal numbers only.
int BinaryExponent(long double magnitude) {
  unsigned char bytes[sizeof(long double)];
  std::memcpy(bytes, &magnitude, sizeof bytes);
  const int biased = ((bytes[9] & 0x7F) << 8) | bytes[8];
  return biased - 16383;
}

// 15 significant digits of a finite magnitude > 0: digits in
// [10^14, 10^15) and the decimal exponent e, magnitude ~ digits * 10^(e-14).
bool FastDigits15(long double magnitude, std::uint64_t& digits, int& exponent) {
  // magnitude lies in [2^b, 2^(b+1)), so its decimal exponent is
  // floor(b log10 2) or one more.
  const int b = BinaryExponent(magnitude);
  if (b < -200 || b > 200) return false;
  // floor(b log10 2): 1233 / 4096 is close enough for |b| <= 200.
  int e = (b * 1233) >> 12;
  long double scaled;
  if (!ScaleExact(magnitude, 14 - e, scaled)) return false;
  if (scaled >= 1e15L) {
    ++e;
    if (!ScaleExact(magnitude, 14 - e, scaled)) return false;
  }
  if (scaled < 1e14L || scaled >= 1e15L) return false;
  std::uint64_t n;
  if (!RoundCertain(scaled, n)) return false;
  if (n == kPow10Int[15]) {
    n = kPow10Int[14];
    ++e;
  }
  digits = n;
  exponent = e;
  return true;
}

// The same digits from printf's "%.14Le".
void SlowDigits15(long double magnitude, std::uint64_t& digits, int& exponent) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.14Le", magnitude);
  std::uint64_t n = static_cast<std::uint64_t>(buffer[0] - '0');
  for (int i = 2; i < 16; ++i) n = n * 10 + static_cast<std::uint64_t>(buffer[i] - '0');
  digits = n;
  exponent = std::atoi(buffer + 17);
}

void AppendPadded(std::string& out, const char* text, std::size_t length, int width) {
  if (width > 0 && length < static_cast<std::size_t>(width))
    out.append(static_cast<std::size_t>(width) - length, ' ');
  out.append(text, length);
}

void AppendPrintf(std::string& out, const char* format, int width, int decimals,
                  long double value) {
  char buffer[128];
  int n = std::snprintf(buffer, sizeof buffer, format, width, decimals, value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    out.append(buffer, static_cast<std::size_t>(n));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), format, width, decimals, value);
  out.append(big.data(), static_cast<std::size_t>(n));
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// "0000" to "9999", four characters each.
constexpr std::array<char, 40000> kDigitQuads = [] {
  std::array<char, 40000> quads{};
  for (int n = 0; n < 10000; ++n) {
    quads[4 * n] = static_cast<char>('0' + n / 1000);
    quads[4 * n + 1] = static_cast<char>('0' + n / 100 % 10);
    quads[4 * n + 2] = static_cast<char>('0' + n / 10 % 10);
    quads[4 * n + 3] = static_cast<char>('0' + n % 10);
  }
  return quads;
}();

void PutQuad(char* p, std::uint32_t n) { std::memcpy(p, kDigitQuads.data() + 4 * n, 4); }

// The 14 digits after the point of the scientific form (value < 10^14), in
// groups that do not wait for each other.
void Put14Digits(char* p, std::uint64_t value) {
  const auto high = static_cast<std::uint32_t>(value / 100000000u);  // below 10^6
  const auto low = static_cast<std::uint32_t>(value % 100000000u);
  std::memcpy(p, kDigitPairs + 2 * (high / 10000u), 2);
  PutQuad(p + 2, high % 10000u);
  PutQuad(p + 6, low / 10000u);
  PutQuad(p + 10, low % 10000u);
}

// The 9 digits of a limb, leading zeros included, in 32-bit arithmetic.
void PutLimb(char* p, std::uint32_t limb) {
  const std::uint32_t low8 = limb % 100000000u;
  p[0] = static_cast<char>('0' + limb / 100000000u);
  PutQuad(p + 1, low8 / 10000u);
  PutQuad(p + 5, low8 % 10000u);
}

// Writes digits (exactly count of them, with leading zeros) into p.
void PutDigits(char* p, std::uint64_t value, int count) {
  int i = count;
  while (i >= 2) {
    const auto pair = static_cast<std::size_t>(value % 100) * 2;
    value /= 100;
    p[--i] = kDigitPairs[pair + 1];
    p[--i] = kDigitPairs[pair];
  }
  if (i == 1) p[0] = static_cast<char>('0' + value % 10);
}

// Whole magnitudes of 2^63 and more are mantissa * 2^shift exactly (shift
// >= 0). Their digits are that product in base 10^9. Building 2^shift costs
// one pass over the digits per 32 bits of shift, so the powers are kept per
// thread for the shifts met (a long run meets a few dozen at a time, slowly
// rising), and a value costs one pass: the two 32-bit halves of its mantissa
// times the cached 2^shift and 2^(shift+32).
constexpr std::uint32_t kLimbBase = 1000000000u;
using Limbs = std::vector<std::uint32_t>;  // base 10^9, least significant first

Limbs PowerOfTwo(int shift) {
  Limbs limbs{1};
  limbs.reserve(static_cast<std::size_t>(shift / 29 + 2));
  while (shift > 0) {
    const int k = shift < 32 ? shift : 32;
    shift -= k;
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t v = (static_cast<std::uint64_t>(limb) << k) + carry;
      limb = static_cast<std::uint32_t>(v % kLimbBase);
      carry = v / kLimbBase;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % kLimbBase));
      carry /= kLimbBase;
    }
  }
  return limbs;
}

class PowersOfTwo {
 public:
  // The powers for one value; both references hold until the next call.
  std::pair<const Limbs*, const Limbs*> Pair(int shift) {
    // Dropping them all now and then is simpler than ageing them, and never
    // drops one a value still uses.
    if (stored_ > kMaxLimbs) {
      for (Limbs& limbs : byShift_) Limbs().swap(limbs);
      stored_ = 0;
    }
    const auto needed = static_cast<std::size_t>(shift) + 33;
    if (byShift_.size() < needed) byShift_.resize(needed);  // before taking addresses
    return {&Get(shift), &Get(shift + 32)};
  }

 private:
  static constexpr std::size_t kMaxLimbs = 256 * 1024;  // 1 MB of digits

  const Limbs& Get(int shift) {
    Limbs& limbs = byShift_[static_cast<std::size_t>(shift)];
    if (limbs.empty()) {
      limbs = PowerOfTwo(shift);
      stored_ += limbs.size();
    }
    return limbs;
  }

  std::vector<Limbs> byShift_;  // empty where not computed
  std::size_t stored_ = 0;
};

// One cache of powers per thread, whatever the caller.
PowersOfTwo& ThreadPowersOfTwo() {
  static thread_local PowersOfTwo powers;
  return powers;
}

// The digits of a whole magnitude, base 10^9, least significant first. The
// largest long double has 4933 digits: 549 limbs.
constexpr std::size_t kMaxHugeLimbs = 552;
struct HugeLimbs {
  std::uint32_t limb[kMaxHugeLimbs];  // left uninitialised: size says what holds digits
  std::size_t size = 0;
};

// The limbs of a whole magnitude >= 2^63 (normal, finite), or of its top
// columns only. The magnitude is the sum of the columns v_i * 10^(9 i), v_i =
// highHalf * high[i] + lowHalf * low[i] below 2^33 * 10^9. When the powers
// have more than `columns` limbs, only the top `columns` columns are added:
// the limbs then hold X = the sum of v_i * 10^(9 (i - dropped)) over
// i >= dropped, and the magnitude lies in [X, X + 2^33) * 10^(9 dropped),
// since the columns left out add up to less than 2^33 * 10^(9 dropped).
// Returns dropped (0: the limbs are the magnitude exactly).
//
// With kDigits (whole products only: columns >= the powers' size), each
// limb's 9 digits, leading zeros included, are also written as soon as the
// limb is final, limb i ending 9 i characters before digitsEnd.
//
// The carry passed from column to column makes each column's division wait
// for the one before. Splitting every column on its own first, so that only
// a carry of 0 or 1 waits, takes three more multiplications per column; on
// the machine measured (AMD EPYC, 2 cores) the multiplier, not the chain,
// then sets the pace, and it was slower; so was writing the digits with one
// multiplication and shifts, and two chains over the two halves of the
// columns gained nothing measurable. Writing the digits in the same loop
// gives the multiplier work while the chain waits. Where the CPU has
// AVX-512, the fixed form of magnitudes from kHugeVectorsFrom on takes
// HugeFixedDigitsVector instead, which splits the columns with no chain at
// all, 8 at a time.
template <bool kDigits = false>
std::size_t HugeWholeLimbs(long double magnitude, std::size_t columns, HugeLimbs& out,
                           char* digitsEnd = nullptr) {
  PowersOfTwo& powers = ThreadPowersOfTwo();
  std::uint64_t mantissa;
  std::memcpy(&mantissa, &magnitude, sizeof mantissa);  // bytes 0..7 of the 80-bit value
  const auto [lowPower, highPower] = powers.Pair(BinaryExponent(magnitude) - 63);
  const std::uint64_t lowHalf = mantissa & 0xFFFFFFFFu;
  const std::uint64_t highHalf = mantissa >> 32;
  const std::uint32_t* low = lowPower->data();
  const std::uint32_t* high = highPower->data();
  const std::size_t lowSize = lowPower->size();
  const std::size_t highSize = highPower->size();  // lowSize or a little more
  const std::size_t dropped = highSize > columns ? highSize - columns : 0;
  std::uint32_t* const limb = out.limb;
  const auto put = [&](std::size_t i, std::uint32_t value) {
    limb[i - dropped] = value;
    if constexpr (kDigits) PutLimb(digitsEnd - 9 * (i + 1), value);
  };
  std::uint64_t carry = 0;
  // Each term is below 2^32 * 10^9 < 2^62, the carry below 2^34: no overflow.
  std::size_t i = dropped;
  for (; i < lowSize; ++i) {
    const std::uint64_t v = highHalf * high[i] + lowHalf * low[i] + carry;
    carry = v / kLimbBase;
    put(i, static_cast<std::uint32_t>(v - carry * kLimbBase));
  }
  for (; i < highSize; ++i) {
    const std::uint64_t v = highHalf * high[i] + carry;
    carry = v / kLimbBase;
    put(i, static_cast<std::uint32_t>(v - carry * kLimbBase));
  }
  for (; carry != 0; ++i) {  // below 2^34: two limbs at most
    put(i, static_cast<std::uint32_t>(carry % kLimbBase));
    carry /= kLimbBase;
  }
  std::size_t size = i - dropped;
  while (size > 1 && limb[size - 1] == 0) --size;
  out.size = size;
  return dropped;
}

int TopLimbDigits(std::uint32_t limb) {
  int n = 1;
  while (limb >= 10) {
    limb /= 10;
    ++n;
  }
  return n;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KESTRIN_HUGE_VECTORS 1
#define KESTRIN_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512vbmi")))
// GCC 12 takes the intrinsics' undefined start values for uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The two halves of a whole magnitude's mantissa and the cached powers of
// two they multiply.
struct HugeProduct {
  std::uint64_t lowHalf, highHalf;
  const std::uint32_t* low;       // 2^shift
  const std::uint32_t* high;      // 2^(shift + 32)
  std::size_t lowSize, highSize;  // highSize: lowSize or a little more
};

HugeProduct HugeFactors(long double magnitude) {
  std::uint64_t mantissa;
  std::memcpy(&mantissa, &magnitude, sizeof mantissa);  // bytes 0..7 of the 80-bit value
  const auto [lowPower, highPower] = ThreadPowersOfTwo().Pair(BinaryExponent(magnitude) - 63);
  return {mantissa & 0xFFFFFFFFu, mantissa >> 32,   lowPower->data(),
          highPower->data(),      lowPower->size(), highPower->size()};
}

// The characters of 8 limbs at a time (one in each 64-bit lane, below
// 10^9), limb 7 first, 9 digits each: 72 from at on. limb * ceil(2^57 /
// 10^8) holds the top digit in its bits 57 and up and the other 8 as a
// fraction, whose error (below 1.7 10^-9, and 2^-32 more once it is cut to
// 32 bits and raised by 1 so as to stay above the exact value) is too small
// to reach the next multiple of 10^-8; four exact 32 x 32 bit
// multiplications by 100 then give two digits each, which become characters
// through two 128-byte tables.
struct DigitTables {
  // The byte each character takes: the top digit and the first three pairs
  // end in bytes 7, 6, 5, 4 of a lane, the last pair in byte 4 of a second
  // vector (index 64 and up).
  std::array<std::uint8_t, 128> pick{};
  std::array<char, 128> tens{}, ones{};
  std::uint64_t tensMask[2]{};  // the characters that are a pair's first digit
};

constexpr DigitTables kDigitTables = [] {
  DigitTables t;
  for (int c = 0; c < 72; ++c) {
    const int lane = 7 - c / 9;
    const int digit = c % 9;
    constexpr int kByte[9] = {7, 6, 6, 5, 5, 4, 4, 68, 68};
    t.pick[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(8 * lane + kByte[digit]);
    if (digit % 2 == 1) t.tensMask[c / 64] |= 1ULL << (c % 64);
  }
  for (int n = 0; n < 128; ++n) {
    t.tens[static_cast<std::size_t>(n)] = static_cast<char>('0' + n / 10 % 10);
    t.ones[static_cast<std::size_t>(n)] = static_cast<char>('0' + n % 10);
  }
  return t;
}();

KESTRIN_AVX512 inline void PutLimbs8(char* at, __m512i x) {
  const DigitTables& t = kDigitTables;
  const __m512i hundred = _mm512_set1_epi64(100);
  const __m512i pairBytes = _mm512_set1_epi64(static_cast<long long>(0xFFFFFF0000000000ULL));
  // Bits 32 and up: the top digit; bits 0..31: the fraction, raised by 1.
  __m512i digits =
      _mm512_add_epi64(_mm512_srli_epi64(_mm512_mul_epu32(x, _mm512_set1_epi64(1441151881)), 25),
                       _mm512_set1_epi64(1));
  for (int pair = 0; pair < 3; ++pair) {
    // The next pair into byte 4, the digits before it one byte up.
    digits = _mm512_ternarylogic_epi64(_mm512_mul_epu32(digits, hundred),
                                       _mm512_slli_epi64(digits, 8), pairBytes, 0xF8);
  }
  const __m512i last = _mm512_mul_epu32(digits, hundred);
  const __m512i tensLow = _mm512_loadu_si512(t.tens.data());
  const __m512i tensHigh = _mm512_loadu_si512(t.tens.data() + 64);
  const __m512i onesLow = _mm512_loadu_si512(t.ones.data());
  const __m512i onesHigh = _mm512_loadu_si512(t.ones.data() + 64);
  __m512i characters[2];
  for (int part = 0; part < 2; ++part) {
    const __m512i picked =
        _mm512_permutex2var_epi8(digits, _mm512_loadu_si512(t.pick.data() + 64 * part), last);
    characters[part] = _mm512_mask_blend_epi8(t.tensMask[part],
                                              _mm512_permutex2var_epi8(onesLow, picked, onesHigh),
                                              _mm512_permutex2var_epi8(tensLow, picked, tensHigh));
  }
  _mm512_storeu_si512(at, characters[0]);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 64), _mm512_castsi512_si128(characters[1]));
}

// The digits of a whole magnitude >= 2^63 (normal, finite) as
// HugeWholeLimbs<true> writes them, limb i ending 9 i characters before
// digitsEnd; returns how many digits the magnitude has. 8 columns at a time
// in AVX-512 (for CPUs that have it; see HasHugeVectors).
// The columns are independent until the carry, so each is split on its own,
// v_i = q_i * 10^9 + r_i. v_i < 2^63 is rounded to a double (error 2^9 at
// most), and v_i * 10^-9 - 4 10^-6 in one rounded multiply-add lies 2 to 6
// 10^-6 below v_i / 10^9 (10^-9 as a double is 1.0000000000000000622e-9,
// and the result's rounding adds 2^-20 at most): cut, it is q_i or q_i - 1,
// which one exact product and a compare settle. Then w_i = r_i + q_(i-1),
// below 10^9 + 2^33, is exact in a double and w_i * 10^-9 lies below the
// next integer (and on an exact one at worst 10^-15 above it), so cut it
// is a_i <= 9 of w_i = a_i * 10^9 + b_i. The limb b_i + a_(i-1) is below
// 10^9 + 9: it overflows by a carry of 1 only when b_i is within 9 of 10^9,
// and a short scalar pass settles those (about one value of 10^580 in 10^7
// has any). The columns run 2 past the powers' size (v = 0 there) to take
// the top carries (549 columns at most: whole groups of 8 fit in
// kMaxHugeLimbs), and digits are written for whole groups of limbs (the
// text buffer has room for them).
//
// On the machine measured (AMD EPYC, 2 cores, shared), values of 10^580
// took 120 to 140 ns of CPU each in format_bench where the scalar loop took
// 340, and one of 10^4000 about a quarter of the scalar loop's time; below
// about 10^90 (one or two groups) the vector path's latency makes it the
// slower, hence kHugeVectorsFrom. Doing the columns in doubles
// throughout (the mantissa cut in three pieces of 21 and 22 bits, so that
// every sum is exact below 2^53, with a carry of 0 or 1 to settle at once)
// was slower, and so was writing the digits in the same loop as the limbs.
static_assert(static_cast<long double>(1e-9) > 1e-9L, "10^-9 as a double lies above 10^-9");
constexpr long double kHugeVectorsFrom = 0x1p320L;

KESTRIN_AVX512 std::size_t HugeFixedDigitsVector(long double magnitude, char* digitsEnd) {
  const auto [lowHalf, highHalf, low, high, lowSize, highSize] = HugeFactors(magnitude);
  const std::size_t columns = highSize + 2;
  alignas(64) std::uint64_t limb[kMaxHugeLimbs];
  const auto lanes = [](std::size_t size, std::size_t at) -> __mmask8 {
    if (at >= size) return 0;
    return size - at >= 8 ? 0xFF : static_cast<__mmask8>((1u << (size - at)) - 1);
  };
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i base = _mm512_set1_epi64(kLimbBase);
  const __m512d inverse = _mm512_set1_pd(1e-9);
  const __m512d below = _mm512_set1_pd(4e-6);
  const __m512i highFactor = _mm512_set1_epi64(static_cast<long long>(highHalf));
  const __m512i lowFactor = _mm512_set1_epi64(static_cast<long long>(lowHalf));
  __m512i qBefore = _mm512_setzero_si512();
  __m512i aBefore = _mm512_setzero_si512();
  __mmask8 over = 0;
  for (std::size_t i = 0; i < columns; i += 8) {
    const __m512i h = _mm512_cvtepu32_epi64(_mm256_maskz_loadu_epi32(lanes(highSize, i), high + i));
    const __m512i l = _mm512_cvtepu32_epi64(_mm256_maskz_loadu_epi32(lanes(lowSize, i), low + i));
    const __m512i v =
        _mm512_add_epi64(_mm512_mul_epu32(h, highFactor), _mm512_mul_epu32(l, lowFactor));
    __m512i q = _mm512_cvttpd_epi64(_mm512_fmsub_pd(_mm512_cvtepi64_pd(v), inverse, below));
    __m512i r = _mm512_sub_epi64(v, _mm512_mullo_epi64(q, base));
    const __mmask8 short1 = _mm512_cmpge_epi64_mask(r, base);
    q = _mm512_mask_add_epi64(q, short1, q, one);
    r = _mm512_mask_sub_epi64(r, short1, r, base);
    const __m512i w = _mm512_add_epi64(r, _mm512_alignr_epi64(q, qBefore, 7));
    qBefore = q;
    const __m512i a = _mm512_cvttpd_epu64(_mm512_mul_pd(_mm512_cvtepu64_pd(w), inverse));
    const __m512i b = _mm512_sub_epi64(w, _mm512_mul_epu32(a, base));
    const __m512i limbs = _mm512_add_epi64(b, _mm512_alignr_epi64(a, aBefore, 7));
    aBefore = a;
    over |= _mm512_cmpge_epu64_mask(limbs, base);
    _mm512_store_si512(limb + i, limbs);
  }
  if (over != 0) {
    std::uint64_t carry = 0;
    for (std::size_t k = 0; k < columns; ++k) {
      const std::uint64_t value = limb[k] + carry;
      carry = value >= kLimbBase ? 1 : 0;
      limb[k] = value - carry * kLimbBase;
    }
  }
  std::size_t size = columns;
  while (size > 1 && limb[size - 1] == 0) --size;
  // Whole groups: the limbs up to the next multiple of 8 were stored above.
  for (std::size_t k = 0; k < size; k += 8)
    PutLimbs8(digitsEnd - 9 * (k + 8), _mm512_load_si512(limb + k));
  return static_cast<std::size_t>(TopLimbDigits(static_cast<std::uint32_t>(limb[size - 1]))) +
         9 * (size - 1);
}

// Whether this CPU runs HugeFixedDigitsVector.
bool HasHugeVectors() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512vbmi");
  return has;
}
#pragma GCC diagnostic pop
#else
bool HasHugeVectors() { return false; }
#endif

HugeLimbs& HugeLimbsBuffer() {
  static thread_local HugeLimbs limbs;
  return limbs;
}

// Inlined: for a small value, a call passing a long double on the stack
// costs about as much as its digits.
[[gnu::always_inline]] inline void AppendHugeFixed(std::string& out, long double value, int width,
                                                   int decimals, bool vectors) {
  static thread_local char text[9 * kMaxHugeLimbs];
  char* const end = text + sizeof text;
  const auto scalarDigits = [&] {
    HugeLimbs& limbs = HugeLimbsBuffer();
    HugeWholeLimbs<true>(std::fabs(value), kMaxHugeLimbs, limbs, end);
    return static_cast<std::size_t>(TopLimbDigits(limbs.limb[limbs.size - 1])) +
           9 * (limbs.size - 1);
  };
#ifdef KESTRIN_HUGE_VECTORS
  const std::size_t digits = vectors && std::fabs(value) >= kHugeVectorsFrom
                                 ? HugeFixedDigitsVector(std::fabs(value), end)
                                 : scalarDigits();
#else
  (void)vectors;
  const std::size_t digits = scalarDigits();
#endif
  const bool negative = std::signbit(value);
  const std::size_t length =
      (negative ? 1 : 0) + digits + (decimals > 0 ? 1 + static_cast<std::size_t>(decimals) : 0);
  const std::size_t pad = width > 0 && length < static_cast<std::size_t>(width)
                              ? static_cast<std::size_t>(width) - length
                              : 0;
  const std::size_t at = out.size();
  out.resize(at + pad + length);
  char* p = out.data() + at;
  std::memset(p, ' ', pad);
  p += pad;
  if (negative) *p++ = '-';
  std::memcpy(p, end - digits, digits);
  p += digits;
  if (decimals > 0) {
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(decimals));
  }
}

// The fixed form of a normal value of magnitude in [2^-64, 2^63) with 0 to
// 18 decimals, exactly: the magnitude is m * 2^-s (m its 64-bit mantissa,
// 1 <= s <= 127), so m * 10^decimals (below 2^124) is the exact value
// scaled, and shifting it right by s with the bits shifted out rounded to
// the nearest, ties to even, gives printf's digits. It takes the values the
// one-multiplication path cannot (a scaled value of 2^50 and more, such as
// money between 10^10 and 2^63, or too near a half) at a fraction of
// printf's cost.
bool AppendMiddleFixed(std::string& out, long double value, int width, int decimals) {
  const long double magnitude = std::fabs(value);
  if (!std::isnormal(magnitude) || magnitude >= 0x1p63L || decimals < 0 || decimals > 18)
    return false;
  const int shift = 63 - BinaryExponent(magnitude);
  if (shift < 1 || shift > 127) return false;
  std::uint64_t mantissa;
  std::memcpy(&mantissa, &magnitude, sizeof mantissa);
  __extension__ typedef unsigned __int128 U128;
  const U128 product = static_cast<U128>(mantissa) * kPow10Int[decimals];
  U128 n = product >> shift;
  const U128 rest = product - (n << shift);
  const U128 half = static_cast<U128>(1) << (shift - 1);
  if (rest > half || (rest == half && (n & 1) != 0)) ++n;
  // The digits of n, at least decimals + 1 of them.
  char digits[48];
  char* end = digits + sizeof digits;
  char* p = end;
  while (n != 0 || end - p <= decimals) {
    *--p = static_cast<char>('0' + static_cast<unsigned>(n % 10));
    n /= 10;
  }
  char buffer[64];
  char* q = buffer;
  if (std::signbit(value)) *q++ = '-';
  const std::size_t whole = static_cast<std::size_t>(end - p - decimals);
  std::memcpy(q, p, whole);
  q += whole;
  if (decimals > 0) {
    *q++ = '.';
    std::memcpy(q, p + whole, static_cast<std::size_t>(decimals));
    q += decimals;
  }
  AppendPadded(out, buffer, static_cast<std::size_t>(q - buffer), width);
  return true;
}

// The first 16 digits of a whole number of 19 digits or more in base 10^9
// (three limbs at least), how many digits it has, and whether any digit
// after the 16th is not 0.
struct Leading {
  std::uint64_t digits16;
  int count;
  bool more;
};

Leading LeadingDigits(const std::uint32_t* limbs, std::size_t size) {
  // The top limb's d digits, then 16 - d of the 18 in the next two limbs.
  const std::uint32_t top = limbs[size - 1];
  const int d = TopLimbDigits(top);
  const std::uint64_t next =
      limbs[size - 2] * static_cast<std::uint64_t>(kLimbBase) + limbs[size - 3];
  const std::uint64_t unit = kPow10Int[d + 2];
  Leading lead{top * kPow10Int[16 - d] + next / unit, d + 9 * static_cast<int>(size - 1),
               next % unit != 0};
  for (std::size_t i = 0; i + 3 < size && !lead.more; ++i) lead.more = limbs[i] != 0;
  return lead;
}

// Columns of the product that the scientific form adds. The top column is
// at least 2^31 (the mantissa's high half times a limb of 1 or more), so X
// has at least 37 digits, of which the 10 lowest may be off: the first 16
// come out certain unless the value lies within 2^33 * 10^(9 dropped) of a
// change of them, about one value in 10^11 or fewer.
constexpr std::size_t kTopColumns = 4;

// 15 significant digits of a whole magnitude >= 2^63, rounded as printf
// rounds (to nearest, ties to even), from the 16th digit and whether
// anything follows it. They come from the top columns of the product alone
// when its lowest and highest possible value agree on the first 16 digits
// (and the rounding does not hang on the digits left out: a 16th digit 5
// with only zeros after it in X); otherwise from the whole product.
void HugeDigits15(long double magnitude, std::uint64_t& digits, int& exponent) {
  HugeLimbs& limbs = HugeLimbsBuffer();
  std::size_t dropped = HugeWholeLimbs(magnitude, kTopColumns, limbs);
  Leading lead = LeadingDigits(limbs.limb, limbs.size);
  if (dropped > 0) {
    // X + 2^33, 2^33 being 8 * 10^9 + 589934592.
    std::uint32_t upper[kTopColumns + 4] = {};
    std::memcpy(upper, limbs.limb, limbs.size * sizeof upper[0]);
    constexpr std::uint64_t add[2] = {589934592, 8};
    std::uint64_t carry = 0;
    std::size_t i = 0;
    for (; i < 2 || carry != 0; ++i) {
      const std::uint64_t v = upper[i] + (i < 2 ? add[i] : 0) + carry;
      upper[i] = static_cast<std::uint32_t>(v % kLimbBase);
      carry = v / kLimbBase;
    }
    const Leading highest = LeadingDigits(upper, i > limbs.size ? i : limbs.size);
    const bool tieOpen = lead.digits16 % 10 == 5 && !lead.more;
    if (highest.count != lead.count || highest.digits16 != lead.digits16 || tieOpen) {
      dropped = HugeWholeLimbs(magnitude, kMaxHugeLimbs, limbs);
      lead = LeadingDigits(limbs.limb, limbs.size);
    }
  }
  exponent = lead.count - 1 + 9 * static_cast<int>(dropped);
  std::uint64_t n = lead.digits16 / 10;
  const std::uint64_t next = lead.digits16 % 10;
  const bool up = next > 5 || (next == 5 && (lead.more || (n & 1) != 0));
  if (up && ++n == kPow10Int[15]) {
    n = kPow10Int[14];
    ++exponent;
  }
  digits = n;
}

void Digits15(long double magnitude, std::uint64_t& digits, int& exponent) {
  if (FastDigits15(magnitude, digits, exponent)) return;
  if (magnitude >= 0x1p63L && std::isfinite(magnitude)) {
    HugeDigits15(magnitude, digits, exponent);
  } else {
    SlowDigits15(magnitude, digits, exponent);
  }
}

}  // namespace

namespace detail {

bool HugeFixedHasVectors() { return HasHugeVectors(); }

void AppendHugeFixedScalar(std::string& out, long double value, int width, int decimals) {
  AppendHugeFixed(out, value, width, decimals, false);
}

}  // namespace detail

void AppendFixed(std::string& out, long double value, int width, int decimals) {
  if (decimals >= 0 && decimals <= 18 && std::isfinite(value)) {
    const bool negative = std::signbit(value);
    const long double scaled = std::fabs(value) * kPow10[decimals];
    std::uint64_t n;
    if (scaled < kMaxScaled && RoundCertain(scaled, n)) {
      char buffer[48];
      char* p = buffer;
      if (negative) *p++ = '-';
      const std::uint64_t unit = kPow10Int[decimals];
      p = std::to_chars(p, buffer + sizeof buffer, n / unit).ptr;
      if (decimals > 0) {
        *p++ = '.';
        PutDigits(p, n % unit, decimals);
        p += decimals;
      }
      AppendPadded(out, buffer, static_cast<std::size_t>(p - buffer), width);
      return;
    }
  }
  if (std::isfinite(value) && std::fabs(value) >= 0x1p63L && decimals >= 0) {
    AppendHugeFixed(out, value, width, decimals, HasHugeVectors());
    return;
  }
  if (AppendMiddleFixed(out, value, width, decimals)) return;
  AppendPrintf(out, "%*.*Lf", width, decimals, value);
}

std::string FormatFixed(long double value, int width, int decimals) {
  std::string out;
  AppendFixed(out, value, width, decimals);
  return out;
}

void AppendScientific(std::string& out, long double value) {
  if (!std::isfinite(value)) {
    char buffer[16];
    int n = std::snprintf(buffer, sizeof buffer, "%Le", value);
    if (buffer[0] != '-') out += ' ';
    out.append(buffer, static_cast<std::size_t>(n));
    return;
  }
  std::uint64_t digits = 0;
  int exponent = 0;
  const long double magnitude = std::fabs(value);
  if (magnitude != 0) Digits15(magnitude, digits, exponent);
  char buffer[23];
  buffer[0] = std::signbit(value) ? '-' : ' ';
  buffer[1] = static_cast<char>('0' + digits / kPow10Int[14]);
  buffer[2] = '.';
  Put14Digits(buffer + 3, digits % kPow10Int[14]);
  buffer[17] = 'E';
  buffer[18] = exponent < 0 ? '-' : '+';
  PutQuad(buffer + 19,
          static_cast<std::uint32_t>(exponent < 0 ? -exponent : exponent));  // below 5000
  out.append(buffer, sizeof buffer);
}

std::string FormatScientific(long double value) {
  std::string out;
  AppendScientific(out, value);
  return out;
}

void AppendInteger(std::string& out, long long value, int width) {
  char buffer[24];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  AppendPadded(out, buffer, static_cast<std::size_t>(end - buffer), width);
}

std::string FormatInteger(long long value, int width) {
  std::string out;
  AppendInteger(out, value, width);
  return out;
}

std::string FormatGeneral(long double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";
  std::uint64_t n = 0;
  int e = 0;
  Digits15(std::fabs(value), n, e);
  char digits[16];
  PutDigits(digits, n, 15);
  int count = 15;
  while (count > 1 && digits[count - 1] == '0') --count;

  std::string out = value < 0 ? "-" : "";
  if (e >= -5 && e <= 14) {
    if (e >= 0) {
      for (int i = 0; i <= e; ++i) out += i < count ? digits[i] : '0';
      if (count > e + 1) {
        out += '.';
        out.append(digits + e + 1, static_cast<std::size_t>(count - e - 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(digits, static_cast<std::size_t>(count));
    }
  } else {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(count - 1));
    }
    out += 'E';
    out += std::to_string(e);
  }
  return out;
}

}  // namespace kestrin
