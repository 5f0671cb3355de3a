#include "ndfsctl/run.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "utils/http/http_post.h"

namespace ndfs::ctl {
namespace {

// Stands in for the agent's command API (the real agent is exercised end to end in
// tests/e2e/test_ndfsctl.py): answers every command with `status` and, when `result` is
// set, posts it to the request's callback URL afterwards, as the agent does.
class FakeAgent {
 public:
  FakeAgent(int status, std::string result) : status_(status), result_(std::move(result)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      res.status = status_;
      res.set_content(status_ == 200 ? R"("\"\"")" : "null", "application/json; charset=utf-8");
      if (!result_.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        posters_.emplace_back([url = req.get_header_value("callbackurl"),
                               task = req.get_header_value("taskuuid"), this] {
          ndfs::http::HttpPostForObject(url, {{"taskuuid", task}}, result_, nullptr);
        });
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeAgent() {
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
    for (auto& t : posters_) t.join();
  }
  Options options(const std::string& timeout, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"-agent", "127.0.0.1:" + std::to_string(port_), "-timeout",
                                     timeout};
    args.insert(args.end(), command.begin(), command.end());
    Options o;
    EXPECT_FALSE(ParseArgs(args, o));
    return o;
  }
  std::vector<httplib::Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  int status_;
  std::string result_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> posters_;  // guarded by mu_ while serving
  std::vector<httplib::Request> requests_;  // guarded by mu_
};

struct Ran {
  int status;
  std::string out, err;
};

Ran run(const Options& options) {
  std::ostringstream out, err;
  const int status = Run(options, out, err, /*terminal=*/false);
  return {status, out.str(), err.str()};
}

TEST(Run, SendsTheCommandWithFreshTaskAndPrintsTheResult) {
  FakeAgent agent(200, R"({"version":"","success":true,"error":""})");
  const Ran got = run(agent.options("30s", {"mount", "mount_path=/data/a"}));
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "{\"version\":\"\",\"success\":true,\"error\":\"\"}\n");
  EXPECT_EQ(got.err, "");

  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  const httplib::Request& req = requests[0];
  EXPECT_EQ(req.path, "/api/v1/mount");
  EXPECT_EQ(req.body, R"({"mount_path":"/data/a"})");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_EQ(req.get_header_value("callbackurl").rfind("http://127.0.0.1:", 0), 0u);
  const std::string task = req.get_header_value("taskuuid");
  ASSERT_EQ(task.size(), 36u);
  EXPECT_EQ(task[14], '4') << "version 4: " << task;
  EXPECT_NE(std::string("89ab").find(task[19]), std::string::npos) << "variant: " << task;

  run(agent.options("30s", {"ping"}));
  EXPECT_NE(agent.requests().at(1).get_header_value("taskuuid"), task);
}

TEST(Run, ReportsACommandThatFailedWithStatusOne) {
  FakeAgent agent(200, R"({"success":false,"error":"bind request body failed: EOF"})");
  const Ran got = run(agent.options("30s", {"setQuota"}));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "ndfsctl: setQuota failed: bind request body failed: EOF\n");
}

TEST(Run, ReportsARefusedRequestWithStatusTwo) {
  FakeAgent agent(401, "");
  const Ran got = run(agent.options("30s", {"ping"}));
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            "ndfsctl: the agent answered 401 (missing or wrong token: see -token-file) to "
            "/ping: null\n");
}

TEST(Run, GivesUpWhenNoResultComesInTime) {
  FakeAgent agent(200, "");  // accepts, never calls back
  const Ran got = run(agent.options("200ms", {"ping"}));
  EXPECT_EQ(got.status, 2);
  const std::string task = agent.requests().at(0).get_header_value("taskuuid");
  EXPECT_EQ(got.err, "ndfsctl: no result for ping within 200ms (task " + task +
                         "; the agent may still be running it)\n");
}

TEST(Run, SendsTheBearerTokenFromTheTokenFile) {
  FakeAgent agent(200, R"({"success":true,"error":""})");
  const std::string path = ::testing::TempDir() + "/ndfsctl_token";
  std::ofstream(path) << "  s3cr3t-token\n";
  Options options = agent.options("30s", {"ping"});
  options.tokenFile = path;
  EXPECT_EQ(run(options).status, 0);
  EXPECT_EQ(agent.requests().at(0).get_header_value("Authorization"), "Bearer s3cr3t-token");
  std::filesystem::remove(path);
}

TEST(ReadToken, RefusesFilesThatHoldNoUsableToken) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    std::string content;
    const char* problem;  // nullptr: accepted as "tok"
  } cases[] = {
      {"tok", nullptr},
      {"\r\n tok \r\n", nullptr},
      {"", "is empty"},
      {" \n\t", "is empty"},
      {"to k", "holds characters a header cannot carry"},
      {"tok\r\nX-Admin: 1", "holds characters a header cannot carry"},
      {"t\u00f6k", "holds characters a header cannot carry"},
      {std::string(4097, 'a'), "is larger than 4096 bytes"},
  };
  const std::string path = dir + "/ndfsctl_token_case";
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    std::string token = "unchanged";
    const std::string text = ReadToken(path, token).Text();
    if (c.problem == nullptr) {
      EXPECT_EQ(text, "");
      EXPECT_EQ(token, "tok");
    } else {
      EXPECT_NE(text.find(c.problem), std::string::npos) << text;
      EXPECT_EQ(token, "unchanged");
    }
  }
  std::filesystem::remove(path);
  std::string token;
  EXPECT_NE(ReadToken(dir + "/no-such-token-file", token).Text().find("cannot read the token file"),
            std::string::npos);
}

}  // namespace
}  // namespace ndfs::ctl
