/*
 * Tests the stack helpers. ShortFunctionName trims demangled names to what frames show,
 * ResolveReturnAddress maps a return address to function, file, line and a run-time library flag,
 * and CaptureStack collects return addresses starting from a given one, up to a count. The
 * noinline helpers fix known return addresses and report the lines of their calls.
 */
#include "utils/errors/stack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ndfs::errors {
namespace {

[[gnu::noinline]] std::uintptr_t returnAddressHere() {
  // Returns the address in callSite just past the call, which must resolve to the line of that
  // call.
  return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

[[gnu::noinline]] std::uintptr_t callSite(int* line) {
  *line = __LINE__ + 1;
  std::uintptr_t address = returnAddressHere();
  return address;
}

[[gnu::noinline]] std::vector<std::uintptr_t> captureFromHere(std::uintptr_t* from) {
  *from = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // The first captured entry must be this helper's own return address, so the frames of
  // CaptureStack and of this helper are not in the result; 50 bounds its length.
  std::vector<std::uintptr_t> stack = CaptureStack(__builtin_return_address(0), 50);
  return stack;
}

TEST(ShortFunctionNameTest, DropsNamespacesParametersAndReturnTypes) {
  struct Case {
    std::string full;
    std::string want;
  };
  // Namespaces, "(anonymous namespace)", parameter lists, return types and suffixes such as
  // "[clone ...]" and "[abi:cxx11]" are removed. Class names and template arguments stay, and a
  // lambda keeps the parameters of its enclosing function.
  std::vector<Case> cases = {
      {"main", "main"},
      {"ndfs::drivers::InitFileSystemDriver(std::__cxx11::basic_string<char, "
       "std::char_traits<char>, std::allocator<char> > const&)",
       "InitFileSystemDriver"},
      {"ndfs::drivers::juicefs::JuiceFsDriver::Init()", "JuiceFsDriver::Init"},
      {"ndfs::file::(anonymous namespace)::checkHang(int) const", "checkHang"},
      {"ndfs::Error ndfs::errors::Errorf<int>(ndfs::Error const&, fmt::v9::basic_format_string<char, "
       "int>, int&&)",
       "Errorf<int>"},
      {"void ndfs::debug::LogError<ndfs::Error&>(ndfs::Error&)", "LogError<ndfs::Error&>"},
      {"ndfs::(anonymous namespace)::Reader::operator()(int) const", "Reader::operator()"},
      {"ndfs::Query::operator<<(std::ostream&)", "Query::operator<<"},
      {"ndfs::Holder::operator bool() const", "Holder::operator bool"},
      {"ndfs::routes::dispatch(int)::{lambda()#1}::operator()() const",
       "dispatch(int)::{lambda()#1}::operator()"},
      {"ndfs::log::write(char const*) [clone .constprop.0]", "write"},
      {"ndfs::config::name[abi:cxx11]()", "name"},
      {"ErrTest_Chain_Test::TestBody()", "ErrTest_Chain_Test::TestBody"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortFunctionName(c.full), c.want) << c.full;
}

TEST(ResolveReturnAddressTest, FindsTheCallingFunctionFileAndLine) {
  int line = 0;
  std::uintptr_t address = callSite(&line);
  std::vector<ResolvedFrame> frames = ResolveReturnAddress(address);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].function.find("callSite(int*)"), std::string::npos) << frames[0].function;
  EXPECT_EQ(frames[0].file, __FILE__);
  EXPECT_EQ(frames[0].line, line);
  EXPECT_FALSE(frames[0].runtimeLibrary);
}

TEST(ResolveReturnAddressTest, MarksTheCLibraryAndLeavesUnknownAddressesEmpty) {
  // An address just inside getpid lies in the C library and must be marked runtimeLibrary.
  std::vector<ResolvedFrame> libc = ResolveReturnAddress(reinterpret_cast<std::uintptr_t>(&::getpid) + 1);
  ASSERT_FALSE(libc.empty());
  EXPECT_TRUE(libc[0].runtimeLibrary);

  // Address 1 belongs to no symbol yet still yields one frame, with an empty function and file.
  std::vector<ResolvedFrame> unknown = ResolveReturnAddress(1);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].function, "");
  EXPECT_EQ(unknown[0].file, "");
  EXPECT_FALSE(unknown[0].runtimeLibrary);
}

TEST(CaptureStackTest, StartsAtTheGivenReturnAddress) {
  std::uintptr_t from = 0;
  std::vector<std::uintptr_t> stack = captureFromHere(&from);
  ASSERT_FALSE(stack.empty());
  EXPECT_EQ(stack[0], from);
  EXPECT_LE(stack.size(), 50u);
}

}  // namespace
}  // namespace ndfs::errors
