#include "window/live_page.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/platform.h"
#include "common/window.h"
#include "window/test_http_client.h"
#include "window/token.h"

namespace kestrin::window {
namespace {

namespace fs = std::filesystem;

// A run directory of its own and a page serving a small window.
class LivePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrin_live_page_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    tokenFile_ = dir_ + "/Kestrin.token";
    window_.ReplaceLine0("Processing Generation        1 ");
    window_.SetMsgCount(1);
    window_.Output_msg("P(t+1) =  80.5");
    window_.ShowGraph(1, 80.5L);
    window_.SetStatus("Free Disk Space : 123.456789MB");
    page_ = LivePage::Start(0, tokenFile_, window_);
  }
  void TearDown() override {
    page_.reset();
    fs::remove_all(dir_);
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;
  HttpReply Get(const std::string& target, const Headers& headers = {}) {
    return HttpRequestTo(page_->Port(), "GET", target, headers);
  }
  HttpReply PostExit(const Headers& headers, const std::string& query = "") {
    return HttpRequestTo(page_->Port(), "POST", "/api/exit" + query, headers);
  }

  std::string dir_;
  std::string tokenFile_;
  Window window_{nullptr};
  std::unique_ptr<LivePage> page_;
};

TEST_F(LivePageTest, ServesThePageAndItsAssetsFromMemory) {
  const auto page = Get("/");
  ASSERT_NE(page.status, 0);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Kestrin</title>"), std::string::npos);
  EXPECT_NE(page.Header("content-security-policy").find("default-src 'none'"), std::string::npos);

  for (const std::string asset : {"/assets/page.js", "/assets/columns.js", "/assets/page.css",
                                  "/assets/uPlot.iife.min.js", "/assets/uPlot.min.css"}) {
    const auto res = Get(asset);
    ASSERT_NE(res.status, 0) << asset;
    EXPECT_EQ(res.status, 200) << asset;
    EXPECT_FALSE(res.body.empty()) << asset;
  }
  const auto chartLibrary = Get("/assets/uPlot.iife.min.js");
  EXPECT_NE(chartLibrary.body.find("uPlot"), std::string::npos)
      << "the chart library was not bundled";

  // Nothing of a request reaches the file system: a file that exists in the
  // working directory or beside the token is not served, however it is named.
  std::ofstream(dir_ + "/secret.txt") << "secret";
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  for (const std::string path :
       {"/secret.txt", "/assets/secret.txt", "/assets/../secret.txt", "/assets/%2e%2e/secret.txt",
        "/Kestrin.token", "/etc/passwd", "/assets/..%2f..%2fetc%2fpasswd"}) {
    const auto res = Get(path);
    ASSERT_NE(res.status, 0) << path;
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(res.body.find(page_->Token()), std::string::npos) << path;
  }
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(LivePageTest, StateFollowsTheWindow) {
  auto res = Get("/api/state");
  ASSERT_NE(res.status, 0);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.Header("cache-control"), "no-store");
  EXPECT_NE(res.body.find("\"memo\":[\"Processing Generation        1 \",\"1: P(t+1) =  80.5\"]"),
            std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find("\"chart\":{\"generation\":[1],\"price\":[80.5]}"), std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find("\"status\":\"Free Disk Space : 123.456789MB\""), std::string::npos)
      << res.body;
  // The token is never part of what anyone may read.
  EXPECT_EQ(res.body.find(page_->Token()), std::string::npos);

  window_.Output_msg("Processing Generation     2");
  window_.ShowGraph(2, 81.0L);
  window_.SetProgress(2, 10, 4, 2);
  // The server never reads the window: it serves what was published.
  res = Get("/api/state");
  EXPECT_EQ(res.body.find("Generation     2"), std::string::npos) << res.body;
  // The window's thread publishes as often as it likes; a document is made
  // afresh at most every 100 ms: wait for the change.
  for (int i = 0; i < 100; ++i) {
    page_->Publish();
    res = Get("/api/state");
    ASSERT_NE(res.status, 0);
    if (res.body.find("Generation     2") != std::string::npos) break;
    SleepMilliseconds(20);
  }
  EXPECT_NE(res.body.find("\"2: Processing Generation     2\"]"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("\"generation\":[1,2],\"price\":[80.5,81]"), std::string::npos)
      << res.body;
  EXPECT_NE(
      res.body.find(
          "\"progress\":{\"generation\":2,\"genNo\":10,\"gensPerSecond\":4,\"secondsLeft\":2}"),
      std::string::npos)
      << res.body;
}

TEST_F(LivePageTest, ExitNeedsTheToken) {
  const std::string token = page_->Token();
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Refused {
    const char* what;
    Headers headers;
    std::string query;
  };
  const std::vector<Refused> refused = {
      {"no token", {}, ""},
      {"empty token", {{"X-Kestrin-Token", ""}}, ""},
      {"one digit wrong", {{"X-Kestrin-Token", wrong}}, ""},
      {"a prefix", {{"X-Kestrin-Token", token.substr(0, 31)}}, ""},
      {"one digit more", {{"X-Kestrin-Token", token + "0"}}, ""},
      {"upper case",
       {{"X-Kestrin-Token",
         [&] {
           std::string t = token;
           for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           return t;
         }()}},
       ""},
      {"wrong token as parameter", {}, "?token=" + wrong},
  };
  for (const Refused& r : refused) {
    const auto res = PostExit(r.headers, r.query);
    ASSERT_NE(res.status, 0) << r.what;
    EXPECT_EQ(res.status, 403) << r.what;
    EXPECT_FALSE(page_->ExitRequested()) << r.what;
  }
  // Viewing cannot stop the run either.
  const auto viewed = Get(("/api/exit?token=" + token));
  ASSERT_NE(viewed.status, 0);
  EXPECT_NE(viewed.status, 200);
  EXPECT_FALSE(page_->ExitRequested());

  const auto accepted = PostExit({{"X-Kestrin-Token", token}});
  ASSERT_NE(accepted.status, 0);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_TRUE(page_->ExitRequested());
  EXPECT_NE(Get("/api/state").body.find("\"exitRequested\":true}"), std::string::npos);

  // As the address carries it, the token also works as a parameter; a second
  // Exit has the same effect as the first.
  const auto again = PostExit({}, "?token=" + token);
  ASSERT_NE(again.status, 0);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(page_->ExitRequested());
}

TEST_F(LivePageTest, AnswersOnlyOnLoopbackAndToLoopbackNames) {
  // Bound to 127.0.0.1 alone: another loopback address is not served.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(static_cast<std::uint16_t>(page_->Port()));
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.2", &other.sin_addr), 1);
  EXPECT_NE(::connect(sock, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  ::close(sock);

  // A page of another site that reaches us through a name of its own.
  for (const std::string& host : std::vector<std::string>{
           "evil.example:" + std::to_string(page_->Port()), "192.168.1.5", "127.0.0.1.evil"}) {
    const auto res = Get("/api/state", {{"Host", host}});
    ASSERT_NE(res.status, 0) << host;
    EXPECT_EQ(res.status, 403) << host;
    const auto exit = PostExit({{"Host", host}, {"X-Kestrin-Token", page_->Token()}});
    ASSERT_NE(exit.status, 0) << host;
    EXPECT_EQ(exit.status, 403) << host;
    EXPECT_FALSE(page_->ExitRequested()) << host;
  }
  for (const std::string host : {"localhost:9000", "127.0.0.1", "[::1]:8765"}) {
    const auto res = Get("/api/state", {{"Host", host}});
    ASSERT_NE(res.status, 0) << host;
    EXPECT_EQ(res.status, 200) << host;
  }
}

TEST_F(LivePageTest, AddressAndTokenFile) {
  const std::string token = page_->Token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(page_->Address(),
            "http://127.0.0.1:" + std::to_string(page_->Port()) + "/?token=" + token);

  std::ifstream in(tokenFile_);
  std::string stored;
  std::getline(in, stored);
  EXPECT_EQ(stored, token);
  struct stat st {};
  ASSERT_EQ(::stat(tokenFile_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two pages of one process (or of two runs) have different tokens.
  auto second = LivePage::Start(0, dir_ + "/second.token", window_);
  EXPECT_NE(second->Token(), token);
  second.reset();
  EXPECT_FALSE(fs::exists(dir_ + "/second.token"));
}

TEST_F(LivePageTest, TwoHostHeadersAreABadRequest) {
  const std::string port = std::to_string(page_->Port());
  RawClient client(page_->Port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nHost: evil.example\r\n"
                          "Connection: close\r\n\r\n"));
  const std::string answer = client.ReadToClose();
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_EQ(answer.find("\"memo\""), std::string::npos) << answer;
}

// Clients that trickle their requests, one byte every 50 ms, as many as a
// careless script or a hostile page may open: each is dropped at its
// request's deadline however steadily it sends, and meanwhile everyone else
// is served.
TEST_F(LivePageTest, SlowClientsCannotTakeThePageFromOthers) {
  RawClient silent(page_->Port());
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(silent.Send("G"));
  EXPECT_EQ(silent.ReadToClose(), "");
  EXPECT_TRUE(silent.closed()) << "the server kept a silent client";

  constexpr int kSlow = 100;
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::atomic<int> dropped{0};  // slow clients the server has closed
  std::thread trickle([&] {
    std::vector<std::unique_ptr<RawClient>> slow;
    std::vector<std::size_t> sent(kSlow, 0);
    for (int i = 0; i < kSlow; ++i) slow.push_back(std::make_unique<RawClient>(page_->Port()));
    while (!done.load()) {
      for (int i = 0; i < kSlow; ++i) {
        if (slow[i]->PeerClosed()) {
          ++dropped;
          slow[i] = std::make_unique<RawClient>(page_->Port());
          sent[i] = 0;
        }
        const std::size_t k = sent[i]++;
        slow[i]->Send(std::string(1, k < request.size() ? request[k] : 'x'));
      }
      ++rounds;
      SleepMilliseconds(50);
    }
  });
  while (rounds.load() < 3) SleepMilliseconds(10);
  for (int i = 0; i < 5; ++i) {
    const HttpReply reply = Get("/api/state");
    EXPECT_EQ(reply.status, 200) << "answer " << i << " while " << kSlow << " clients trickle";
  }
  // Every slow client is dropped at its deadline (2 s) while it still sends.
  for (int i = 0; i < 600 && dropped.load() < kSlow; ++i) SleepMilliseconds(50);
  done.store(true);
  trickle.join();
  EXPECT_GE(dropped.load(), kSlow);
}

// The server's thread runs at the lowest priority (the caller's keep
// theirs): however many requests arrive, the market's threads come first.
TEST_F(LivePageTest, ServesAtTheLowestPriority) {
  ASSERT_EQ(Get("/api/state").status, 200);
  const auto niceOf = [](const fs::path& task) {
    std::ifstream in(task / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3,
    // nice field 19.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19; ++i) fields >> field;
    return std::stoi(field);
  };
  int lowered = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (task.path().filename() != std::to_string(::getpid()) && niceOf(task.path()) == 19)
      ++lowered;
  }
  EXPECT_GE(lowered, 1);  // the server's event loop
}

TEST_F(LivePageTest, ThePortIsNotShared) {
  // A second run on the same port must fail, not share the port with us.
  EXPECT_THROW(LivePage::Start(page_->Port(), dir_ + "/second.token", window_), IoError);
  EXPECT_THROW(LivePage::Start(70000, dir_ + "/second.token", window_), ConfigError);
  EXPECT_THROW(LivePage::Start(-1, dir_ + "/second.token", window_), ConfigError);
  EXPECT_FALSE(fs::exists(dir_ + "/second.token"));
}

// The text written to a temporary stream.
std::string Written(std::FILE* file) {
  std::rewind(file);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
  return text;
}

TEST_F(LivePageTest, PortKeyOfTheSettingsTurnsThePageOn) {
  const std::string ini = dir_ + "/Kestrin.ini";
  const std::string token = dir_ + "/run.token";
  const auto writeIni = [&](const std::string& text) {
    std::ofstream(ini) << "[Common]\nStop_No=0\n" << text;
  };
  for (const char* off : {"", "[Window]\n", "[Window]\nPort=\n", "[Window]\nPort=0\n",
                          "[Window]\nPort=Not_Found\n"}) {
    writeIni(off);
    EXPECT_EQ(StartConfiguredPage(ini, token, window_, nullptr, true), nullptr) << off;
    EXPECT_FALSE(fs::exists(token)) << off;
  }
  EXPECT_EQ(StartConfiguredPage(dir_ + "/missing.ini", token, window_, nullptr, true), nullptr);

  writeIni("[Window]\nPort=87x\n");
  EXPECT_THROW((void)StartConfiguredPage(ini, token, window_, nullptr, true), ConversionError);
  writeIni("[Window]\nPort=65536\n");
  EXPECT_THROW((void)StartConfiguredPage(ini, token, window_, nullptr, true), ConfigError);

  // A port another run holds: the run goes on without its page.
  writeIni("[Window]\nPort=" + std::to_string(page_->Port()) + "\n");
  EXPECT_EQ(StartConfiguredPage(ini, token, window_, nullptr, true), nullptr);

  // A free port: the console shows the address, with the token only when it
  // is a terminal.
  int freePort = 0;
  {
    auto probe = LivePage::Start(0, dir_ + "/probe.token", window_);
    freePort = probe->Port();
  }
  writeIni("[Window]\nPort=" + std::to_string(freePort) + "\n");
  for (const bool terminal : {true, false}) {
    std::FILE* console = std::tmpfile();
    ASSERT_NE(console, nullptr);
    auto page = StartConfiguredPage(ini, token, window_, console, terminal);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Port(), freePort);
    const std::string shown = Written(console);
    std::fclose(console);
    if (terminal) {
      EXPECT_EQ(shown, "Live page: " + page->Address() + "\n");
    } else {
      EXPECT_EQ(shown.find(page->Token()), std::string::npos) << shown;
      EXPECT_EQ(shown.rfind("Live page: http://127.0.0.1:" + std::to_string(freePort) + "/ ", 0),
                0u)
          << shown;
      EXPECT_NE(shown.find(token), std::string::npos) << shown;
    }
  }
}

TEST(Token, FileIsOwnerOnlyAndComparisonIsExact) {
  char pattern[] = "/tmp/kestrin_token_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string file = dir + "/Kestrin.token";
  {
    std::ofstream old(file);
    old << "an old token, readable by all\n";
  }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  WriteTokenFile(file, "00ff");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "00ff\n");

  // A link planted where the token goes is not followed.
  const std::string link = dir + "/link.token";
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), link.c_str()), 0);
  EXPECT_THROW(WriteTokenFile(link, "00ff"), IoError);
  EXPECT_FALSE(fs::exists(dir + "/elsewhere"));
  fs::remove_all(dir);

  EXPECT_TRUE(TokensEqual("0a1b", "0a1b"));
  for (const char* given : {"", "0a1", "0a1c", "0a1b0", "0A1B", "1a1b"}) {
    EXPECT_FALSE(TokensEqual(given, "0a1b")) << given;
  }
  EXPECT_FALSE(TokensEqual("", ""));  // no token matches a missing one
  EXPECT_NE(MakeToken(), MakeToken());
}

}  // namespace
}  // namespace kestrin::window
