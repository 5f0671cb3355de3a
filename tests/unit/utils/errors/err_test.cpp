/*
 * Tests how Err records and prints errors. Errorf formats its message and captures the call stack,
 * and Text renders one "[ file:line function:message]" frame per line, with the first message on
 * the innermost frame and each chained Errorf's message on the next frame out. Further tests cover
 * frames left out by run-time roots, by standard-library code and by the replaceable process-wide
 * filter, text built once and shared across threads, the stack size cap, and parsing of the
 * run-time root list. The noinline helpers build known call chains and report their lines through
 * __LINE__, so that expected frames can be computed; ErrTest restores the process-wide filter
 * after each test.
 */
#include "utils/errors/err.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/errors/elsewhere/elsewhere.h"

namespace ndfs::errors {
namespace {

// The file as frames show it: what follows the first "/src/" of the path, if any.
std::string shownFile() {
  std::string file = __FILE__;
  std::size_t at = file.find("/src/");
  // For example "/work/src/tests/unit/utils/errors/err_test.cpp" becomes
  // "tests/unit/utils/errors/err_test.cpp"; a path that starts with "/src/" or does not contain it
  // is kept whole.
  return at == std::string::npos || at == 0 ? file : file.substr(at + 5);
}

// For example frame(42, "makeInF", "M") gives "\n\t[ <shown file>:42 makeInF:M]"; an empty message
// leaves nothing between the colon and the bracket.
std::string frame(int line, const std::string& function, const std::string& message) {
  return "\n\t[ " + shownFile() + ":" + std::to_string(line) + " " + function + ":" + message + "]";
}

// Keeps the process-wide filter as it was for the other tests.
class ErrTest : public ::testing::Test {
 protected:
  void SetUp() override { filter_ = DefaultFilterFunc(); }
  // SetDefaultFilterFunc changes a process-wide setting, so without this a test that installs a
  // filter would change the text of every later test.
  void TearDown() override { SetDefaultFilterFunc(filter_); }

 private:
  FilterFunc filter_;
};

// The functions below stand for F and its caller G of a two-level call chain. They must
// not be inlined so that each keeps its own frame.
[[gnu::noinline]] ndfs::Error makeInF(int* line) {
  *line = __LINE__ + 1;
  return Errorf({}, "M");
}

[[gnu::noinline]] ndfs::Error callFromG(int* fLine, int* gLine) {
  *gLine = __LINE__ + 1;
  // err is returned unchanged, so this function appears only as a frame of the stack captured in
  // makeInF, with an empty message.
  ndfs::Error err = makeInF(fLine);
  return err;
}

[[gnu::noinline]] ndfs::Error chainInG(int* fLine, int* gLine) {
  *gLine = __LINE__ + 1;
  ndfs::Error err = makeInF(fLine);
  // Chaining in the caller of makeInF puts "outer" on this function's frame, the next one out from
  // "M".
  return Errorf(err, "outer");
}

[[gnu::noinline]] ndfs::Error twoInOneFunction(int* line) {
  *line = __LINE__ + 1;
  ndfs::Error inner = Errorf({}, "inner");
  return Errorf(inner, "outer");
}

[[gnu::noinline]] ndfs::Error callTwoInOneFunction(int* fLine, int* gLine) {
  *gLine = __LINE__ + 1;
  ndfs::Error err = twoInOneFunction(fLine);
  return err;
}

[[gnu::noinline]] ndfs::Error withPlainCause(int* line) {
  *line = __LINE__ + 1;
  // NewError gives a cause that is not an Err, so its text is appended to the message as "
  // err:boom" instead of taking a frame.
  return Errorf(NewError("boom"), "read config");
}

[[gnu::noinline]] ndfs::Error recurse(int depth) {
  if (depth == 0) return Errorf({}, "deep");
  ndfs::Error err = recurse(depth - 1);
  return err;
}

// substr clamps to the text's length, so a shorter text is returned whole and the failing
// comparison shows it.
std::string startsWith(const std::string& text, std::size_t size) { return text.substr(0, size); }

TEST_F(ErrTest, MessageIsTakenVerbatimWithoutArgumentsAndFormattedWithThem) {
  struct Case {
    ndfs::Error err;
    std::string message;
  };
  std::vector<Case> cases = {
      {Errorf({}, "100% done, %s %v {}"), "100% done, %s %v {}"},
      {Errorf({}, "port {} of {} in use", 8866, "node1"), "port 8866 of node1 in use"},
      {Errorf({}, "failed: {}", NewError("boom")), "failed: boom"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.err.As<Err>(), nullptr);
    EXPECT_EQ(c.err.As<Err>()->Message(), c.message);
  }
}

TEST_F(ErrTest, TextFollowsTheCallChainWithTheMessageOnTheInnermostFrame) {
  int fLine = 0, gLine = 0;
  ndfs::Error err = callFromG(&fLine, &gLine);
  // The expected third frame is the test body at the call above with an empty message; only a
  // prefix is compared, since frames of the test framework follow.
  int testLine = __LINE__ - 1;
  std::string want = frame(fLine, "makeInF", "M") + frame(gLine, "callFromG", "") +
                     frame(testLine, "ErrTest_TextFollowsTheCallChainWithTheMessageOnTheInnermostFrame_Test::TestBody", "");
  EXPECT_EQ(startsWith(err.Text(), want.size()), want) << err.Text();
  EXPECT_EQ(err.Text().front(), '\n');
}

TEST_F(ErrTest, ChainingPutsTheOuterMessageOnTheCallersFrame) {
  int fLine = 0, gLine = 0;
  ndfs::Error err = chainInG(&fLine, &gLine);
  std::string want = frame(fLine, "makeInF", "M") + frame(gLine, "chainInG", "outer");
  EXPECT_EQ(startsWith(err.Text(), want.size()), want) << err.Text();

  const Err* outer = err.As<Err>();
  ASSERT_NE(outer, nullptr);
  // The outer Err keeps no stack of its own and reaches "M" through Prev; with no plain cause
  // Inner is empty and Cause yields the previous Err.
  EXPECT_TRUE(outer->Stack().empty());
  ASSERT_NE(outer->Prev(), nullptr);
  EXPECT_EQ(outer->Prev()->Message(), "M");
  EXPECT_FALSE(outer->Inner());
  EXPECT_EQ(err.Cause().Value(), outer->Prev().get());
}

TEST_F(ErrTest, TwoErrorfCallsInOneFunctionPutTheOuterMessageOnTheCaller) {
  int fLine = 0, gLine = 0;
  ndfs::Error err = callTwoInOneFunction(&fLine, &gLine);
  std::string want =
      frame(fLine, "twoInOneFunction", "inner") + frame(gLine, "callTwoInOneFunction", "outer");
  EXPECT_EQ(startsWith(err.Text(), want.size()), want) << err.Text();
}

TEST_F(ErrTest, PlainCauseIsAppendedToTheMessage) {
  int line = 0;
  ndfs::Error err = withPlainCause(&line);
  std::string want = frame(line, "withPlainCause", "read config err:boom");
  EXPECT_EQ(startsWith(err.Text(), want.size()), want) << err.Text();

  const Err* e = err.As<Err>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Inner().Text(), "boom");
  EXPECT_EQ(e->Prev(), nullptr);
  EXPECT_EQ(err.Cause().Text(), "boom");
}

TEST_F(ErrTest, InnermostFrameUnderRuntimeRootIsLeftOutButKeepsItsMessageSlot) {
  ndfs::Error inner = elsewhere::MakeErr("inner");
  ndfs::Error err = Errorf(inner, "outer");
  // MakeErr's frame lies under the root passed below and is dropped together with its message
  // "inner", so "outer" lands on the next frame out, the MakeErr call in the test body.
  int line = __LINE__ - 2;
  std::string want =
      frame(line, "ErrTest_InnermostFrameUnderRuntimeRootIsLeftOutButKeepsItsMessageSlot_Test::TestBody",
            "outer");
  const std::string text = err.As<Err>()->TextWith({elsewhere::Directory()}, DefaultFilterFunc());
  EXPECT_EQ(startsWith(text, want.size()), want) << text;
  EXPECT_EQ(text.find("inner"), std::string::npos);
  // Under the roots in force the same frame is shown with its message.
  EXPECT_NE(err.Text().find("inner"), std::string::npos) << err.Text();
}

TEST_F(ErrTest, StandardLibraryFramesAreLeftOut) {
  int line = 0;
  // Calling through std::function puts standard-library frames between the test and the lambda;
  // noinline keeps the lambda's own frame for the checks below.
  std::function<ndfs::Error()> make = [&line]() __attribute__((noinline)) {
    line = __LINE__ + 1;
    return Errorf({}, "in lambda");
  };
  ndfs::Error err = make();
  EXPECT_NE(err.Text().find(":" + std::to_string(line) + " "), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find(":in lambda]"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("/c++/"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("std_function"), std::string::npos) << err.Text();
}

TEST_F(ErrTest, FilteredFramesAreLeftOutButKeepTheirMessageSlot) {
  // Returning true leaves a frame out: makeInF's frame and its "M" vanish, so the text begins with
  // chainInG's frame.
  SetDefaultFilterFunc([](const std::string&, const std::string& function) {
    return function == "makeInF";
  });
  int fLine = 0, gLine = 0;
  ndfs::Error err = chainInG(&fLine, &gLine);
  EXPECT_EQ(startsWith(err.Text(), frame(gLine, "chainInG", "outer").size()),
            frame(gLine, "chainInG", "outer"))
      << err.Text();
}

TEST_F(ErrTest, DefaultFilterLeavesOutHeadersOfOtherLibrariesOnly) {
  FilterFunc filter = DefaultFilterFunc();
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter("/usr/include/fmt/core.h", "format"));
  EXPECT_TRUE(filter("/usr/include/httplib.h", "Server::listen"));
  EXPECT_FALSE(filter("utils/errors/err.cpp", "Errorf"));
  EXPECT_FALSE(filter("/work/tests/unit/err_test.cpp", "TestBody"));
}

TEST_F(ErrTest, TextIsBuiltOnceAndIdenticalForConcurrentCallers) {
  int fLine = 0, gLine = 0;
  ndfs::Error err = chainInG(&fLine, &gLine);
  // Eight threads call Text on one shared error at the same time; every result must match the
  // first.
  std::vector<std::string> texts(8);
  std::vector<std::thread> threads;
  for (std::string& text : texts) {
    threads.emplace_back([&err, &text] { text = err.Text(); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& text : texts) EXPECT_EQ(text, texts[0]);
  EXPECT_NE(texts[0].find("chainInG:outer"), std::string::npos);

  // A filter installed after the first call does not change the stored text.
  SetDefaultFilterFunc([](const std::string&, const std::string&) { return true; });
  EXPECT_EQ(err.Text(), texts[0]);
  EXPECT_EQ(chainInG(&fLine, &gLine).Text(), "");
}

TEST_F(ErrTest, UnknownAddressesGiveQuestionMarkFramesAndSurplusMessagesAreNotShown) {
  struct Case {
    std::string name;
    std::vector<std::uintptr_t> stack;
    std::vector<std::string> outerMessages;  // chained on, innermost first
    std::string want;
  };
  std::vector<Case> cases = {
      {"one frame", {1}, {}, "\n\t[ ???:0 ???:m]"},
      {"three messages over two frames", {1, 2}, {"middle", "outer"},
       "\n\t[ ???:0 ???:m]\n\t[ ???:0 ???:middle]"},
      {"more frames than messages", {1, 2, 3}, {"outer"},
       "\n\t[ ???:0 ???:m]\n\t[ ???:0 ???:outer]\n\t[ ???:0 ???:]"},
      {"no frames", {}, {"outer"}, ""},
  };
  for (const Case& c : cases) {
    ndfs::Error err(std::make_shared<const Err>("m", ndfs::Error(), nullptr, c.stack));
    for (const std::string& message : c.outerMessages) err = Errorf(err, message);
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

TEST_F(ErrTest, StackKeepsAtMostTwoHundredAddresses) {
  // 250 nested calls give more frames than kMaxStackDepth, so the capture is cut at the cap; the
  // shallow chain below shows that the cap is not a fixed length.
  ndfs::Error err = recurse(250);
  ASSERT_NE(err.As<Err>(), nullptr);
  EXPECT_EQ(err.As<Err>()->Stack().size(), kMaxStackDepth);
  EXPECT_EQ(recurse(3).As<Err>()->Stack().size() < kMaxStackDepth, true);
}

TEST(RuntimeRootTest, ParsesEnvironmentOrFallsBack) {
  struct Case {
    const char* env;
    std::vector<std::string> want;
  };
  // A null or empty variable falls back to the default list split at ':'; backslashes become '/'
  // and empty entries are dropped, so "\opt\gcc\:/usr/lib/gcc/::" gives "/opt/gcc/" and
  // "/usr/lib/gcc/".
  std::vector<Case> cases = {
      {nullptr, {"/usr/include/c++/12/", "/usr/lib/gcc/"}},
      {"", {"/usr/include/c++/12/", "/usr/lib/gcc/"}},
      {"/opt/gcc/include/", {"/opt/gcc/include/"}},
      {"\\opt\\gcc\\:/usr/lib/gcc/::", {"/opt/gcc/", "/usr/lib/gcc/"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRuntimeRoot(c.env, "/usr/include/c++/12/:/usr/lib/gcc/"), c.want)
        << (c.env ? c.env : "(unset)");
  }
}

}  // namespace
}  // namespace ndfs::errors
