/*
 * Holds the Adler-32 kernels that this processor can run to zlib's answer, over chosen lengths,
 * start values, alignments and chained calls, and next to inaccessible memory. The kernel list is
 * turned into test parameters before any test runs, so a kernel added to adler32_kernels() is
 * covered without a change here. Separate tests check the one-shot function and the incremental
 * state against fixed values, which do not depend on zlib, and check which kernel the dispatcher
 * picks.
 */
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "checksum/adler32.hpp"

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace travix {
// Names the kernel in failure messages.
void PrintTo(const Adler32KernelInfo& k, std::ostream* os) { *os << k.name; }
}  // namespace travix

namespace {

using travix::Adler32KernelInfo;

// adler32_z takes a size_t length, where adler32 takes a narrower uInt. The checksum has 32 bits,
// so narrowing zlib's unsigned long loses nothing.
std::uint32_t zlib_adler(std::uint32_t start, const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::adler32_z(start, p, n));
}

// The same seed gives the same bytes in every run, so a failure can be repeated.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& x : v) x = static_cast<std::uint8_t>(rng());
  return v;
}

// The compiled kernels that this processor runs. The others get no test cases, rather than a skipped
// block each in every run: one line at the start of the run names them (LackingKernels below).
std::vector<Adler32KernelInfo> runnable_kernels() {
  std::vector<Adler32KernelInfo> out;
  for (const auto& k : travix::adler32_kernels())
    if (k.available) out.push_back(k);
  return out;
}

// GoogleTest accepts only letters, digits and underscores here and wants the names unique, which
// binds the names in the kernel table too.
std::string kernel_name(const testing::TestParamInfo<Adler32KernelInfo>& info) { return info.param.name; }

// An environment's SetUp runs once, ahead of all tests, so the line is printed one time however
// many tests follow.
class LackingKernels : public testing::Environment {
 public:
  void SetUp() override {
    std::string names;
    for (const auto& k : travix::adler32_kernels())
      if (!k.available) names += names.empty() ? k.name : std::string(", ") + k.name;
    if (!names.empty())
      std::printf("Adler-32 kernels not tested, this processor lacks them: %s\n", names.c_str());
  }
};
// Registered while statics are initialized, as this file has no main of its own. GoogleTest owns
// the object and deletes it.
[[maybe_unused]] testing::Environment* const lacking_kernels =
    testing::AddGlobalTestEnvironment(new LackingKernels);

// Largest reduced a and b: together with all-0xFF data, the largest sums any block accumulates.
constexpr std::uint32_t kMaxStart = 0xFFF0FFF0;

// Random bytes show a byte weighted or placed wrongly; runs of 0xFF push the sums as high as they
// go and show one that overflows before it is reduced.
enum class Fill { Random, Ones };

// `start` is the running checksum handed to the kernel, with a in the low 16 bits and b in the
// high 16. `name` becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
struct Case {
  const char* name;
  std::size_t len;
  Fill fill;
  std::uint32_t start;
};

// Around the 32-byte groups, 64-byte vectors and 256-byte steps of the kernels and the lengths at which
// they reduce (5536; 5376 and 262144 for the 256-byte steps), and over several blocks with a tail.
const Case kCases[] = {
    {"empty", 0, Fill::Random, 1},
    {"len1", 1, Fill::Random, 1},
    {"len31", 31, Fill::Random, 1},
    {"len32", 32, Fill::Random, 1},
    {"len33", 33, Fill::Random, 1},
    {"len63", 63, Fill::Random, 1},
    {"len64", 64, Fill::Random, 1},
    {"len65", 65, Fill::Random, 1},
    {"len96", 96, Fill::Random, 1},
    {"len255", 255, Fill::Random, 1},
    {"len256", 256, Fill::Random, 1},
    {"len257", 257, Fill::Random, 1},
    {"len5535", 5535, Fill::Random, 1},
    {"len5536", 5536, Fill::Random, 1},
    {"len5537", 5537, Fill::Random, 1},
    {"len5567", 5567, Fill::Random, 1},
    {"blocks3_tail77", 3 * 5536 + 77, Fill::Random, 1},
    {"len65536_tail255", 65536 + 255, Fill::Random, 1},
    {"len262400", 1025 * 256, Fill::Random, 1},
    {"mib_tail13", (1u << 20) + 13, Fill::Random, 1},
    {"started_len5537", 5537, Fill::Random, 0xBEEF0000u | 0x1234ABCDu % 65521},
    {"ones_len31_max_start", 31, Fill::Ones, kMaxStart},
    {"ones_len5375_max_start", 5375, Fill::Ones, kMaxStart},
    {"ones_len5536", 5536, Fill::Ones, 1},
    {"ones_len5536_max_start", 5536, Fill::Ones, kMaxStart},
    {"ones_len5567_max_start", 5567, Fill::Ones, kMaxStart},
    {"ones_len262399_max_start", 1025 * 256 - 1, Fill::Ones, kMaxStart},
    {"ones_long_max_start", (1u << 20) + 5536 + 99, Fill::Ones, kMaxStart},
};

// Found by argument-dependent lookup, so it must stay in the namespace of Case. Without it
// GoogleTest would print the struct as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Adler32KernelCase : public testing::TestWithParam<std::tuple<Adler32KernelInfo, Case>> {};

TEST_P(Adler32KernelCase, MatchesZlib) {
  const auto& [k, c] = GetParam();
  std::vector<std::uint8_t> data(c.len, 0xFF);
  // Seeded with the length, so all kernels get the same bytes for a given case.
  if (c.fill == Fill::Random) data = random_bytes(c.len, static_cast<std::uint32_t>(c.len));
  // A zero-length input still gets a valid pointer: zlib answers 1 for a null one whatever the start.
  const std::uint8_t* p = data.empty() ? reinterpret_cast<const std::uint8_t*>("") : data.data();
  EXPECT_EQ(k.fn(c.start, p, c.len), zlib_adler(c.start, p, c.len));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Adler32KernelCase,
                         testing::Combine(testing::ValuesIn(runnable_kernels()), testing::ValuesIn(kCases)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
                         });

class Adler32EachKernel : public testing::TestWithParam<Adler32KernelInfo> {};

TEST_P(Adler32EachKernel, UnalignedStartsMatchZlib) {
  const Adler32KernelInfo& k = GetParam();
  std::vector<std::uint8_t> data = random_bytes(4096, 7);
  // The offsets count from wherever the vector's storage begins, and 1 to 63 cover 63 of the 64
  // positions within a 64-byte vector. The two longer lengths change with the offset, so the tail
  // varies as well; the furthest byte read lies below 3000, well inside the 4096.
  for (std::size_t offset = 1; offset < 64; ++offset) {
    for (std::size_t len : {std::size_t{64}, std::size_t{1000} + offset, std::size_t{3000} - 3 * offset}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " len " << len);
      EXPECT_EQ(k.fn(1, data.data() + offset, len), zlib_adler(1, data.data() + offset, len));
    }
  }
}

// A checksum returned by one call must serve as the start of the next, with no trace of where the
// cuts fell.
TEST_P(Adler32EachKernel, ChainedPiecesEqualOneCall) {
  const Adler32KernelInfo& k = GetParam();
  std::vector<std::uint8_t> data = random_bytes(300000, 11);
  const std::size_t pieces[] = {1, 7, 31, 33, 63, 65, 255, 257, 5535, 5537, 65537, 3};
  std::uint32_t v = 1;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < data.size(); ++i) {
    // The twelve sizes add up to 77324, so the data lasts three full rounds and part of a fourth,
    // where the 65537 piece is cut to the 56244 bytes left.
    std::size_t n = std::min(pieces[i % std::size(pieces)], data.size() - pos);
    v = k.fn(v, data.data() + pos, n);
    pos += n;
  }
  // A failure here points at the chaining; a failure of the next check alone means that the kernel
  // is wrong in the same way both times.
  EXPECT_EQ(v, k.fn(1, data.data(), data.size()));
  EXPECT_EQ(v, zlib_adler(1, data.data(), data.size()));
}

#if defined(__unix__)
// Inputs that end at a page followed by an inaccessible one, and inputs that start right after one: a
// kernel whose vector loads stray outside the buffer faults here, even where it would still compute the
// right value.
TEST_P(Adler32EachKernel, ReadsOnlyItsInput) {
  const Adler32KernelInfo& k = GetParam();
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Three pages, of which the middle one holds the data and the outer two lose all access below.
  void* mem = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(mem);
  std::vector<std::uint8_t> fill = random_bytes(page, 3);
  std::memcpy(base + page, fill.data(), page);
  ASSERT_EQ(mprotect(base, page, PROT_NONE), 0);
  ASSERT_EQ(mprotect(base + 2 * page, page, PROT_NONE), 0);
  const std::uint8_t* first = base + page;
  const std::uint8_t* last = base + 2 * page;
  // 600 bytes are two 256-byte steps and a tail of 88, and must not exceed a page. At length 0 the
  // first pointer already lies on the inaccessible page, so reading even one byte there faults.
  // Such a fault ends the whole process instead of failing a check.
  for (std::size_t len = 0; len <= 600; ++len) {
    SCOPED_TRACE(testing::Message() << "len " << len);
    EXPECT_EQ(k.fn(1, last - len, len), zlib_adler(1, last - len, len));
    EXPECT_EQ(k.fn(1, first, len), zlib_adler(1, first, len));
  }
  munmap(mem, 3 * page);
}
#endif

INSTANTIATE_TEST_SUITE_P(Kernels, Adler32EachKernel, testing::ValuesIn(runnable_kernels()), kernel_name);

struct Known {
  std::string_view text;
  std::uint32_t value;
};

class Adler32Known : public testing::TestWithParam<Known> {};

// The state is fed two bytes at a time, so "Wikipedia" goes in as four pairs and a single byte.
// For the empty text there is no update at all, and value() must give 1 from the start.
TEST_P(Adler32Known, OneShotAndStateAgree) {
  const Known& c = GetParam();
  const auto* p = reinterpret_cast<const std::uint8_t*>(c.text.data());
  EXPECT_EQ(travix::adler32(p, c.text.size()), c.value);
  travix::Adler32 state;
  for (std::size_t i = 0; i < c.text.size(); i += 2)
    state.update(p + i, std::min<std::size_t>(2, c.text.size() - i));
  EXPECT_EQ(state.value(), c.value);
}

// For "abc", a is 1 + 97 + 98 + 99 = 295 (0x127) and b is 98 + 196 + 295 = 589 (0x24D), which
// gives 0x024D0127.
INSTANTIATE_TEST_SUITE_P(Values, Adler32Known,
                         testing::Values(Known{"", 1}, Known{"a", 0x00620062}, Known{"abc", 0x024D0127},
                                         Known{"Wikipedia", 0x11E60398}));

// The table runs from the baseline to the most preferred kernel, so the last available entry is
// the one wanted. Reordering the table changes what this test expects.
TEST(Adler32Dispatch, ChoosesTheMostPreferredAvailableKernel) {
  auto kernels = travix::adler32_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_TRUE(kernels.front().available) << "the baseline kernel must run everywhere";
  const Adler32KernelInfo* want = nullptr;
  for (const auto& k : kernels)
    if (k.available) want = &k;
  EXPECT_EQ(travix::adler32_best(), want->fn) << "expected " << want->name;
}

}  // namespace
