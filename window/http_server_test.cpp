/*
 * Runs a real HttpServer on loopback with Echo as its handler, so the answer's body shows how the
 * request was parsed and decoded. Each test starts its own server on a port the system picks.
 * HttpRequestTo covers well-formed exchanges, while RawClient sends the partial or malformed bytes
 * that the refusal, deadline and connection limit cases need.
 */
#include "window/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/platform.h"
#include "window/test_http_client.h"

namespace kestrin::window {
namespace {

using std::chrono::milliseconds;

// Answers with what it was asked: method, path, the parameter "p" and the
// header "X-Echo".
HttpAnswer Echo(const HttpRequest& request) {
  return {200, "text/plain",
          request.method + " " + request.path + " p=" + request.Parameter("p") +
              " echo=" + request.Header("x-echo")};
}

std::unique_ptr<HttpServer> StartEcho(const HttpServer::Limits& limits) {
  return std::make_unique<HttpServer>(0, limits, HttpHeaders{{"X-Frame-Options", "DENY"}}, Echo);
}

TEST(HttpServer, AnswersWhatTheHandlerSaysAndRefusesWhatDoesNotParse) {
  const auto server = StartEcho({});
  // %2F decodes to a slash in the path; in the query both %20 and '+' become blanks.
  const HttpReply reply =
      HttpRequestTo(server->Port(), "GET", "/a%2Fb?q=1&p=x%20y+z", {{"x-ECHO", "hi"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "GET /a/b p=x y z echo=hi");
  EXPECT_EQ(reply.Header("x-frame-options"), "DENY");
  EXPECT_EQ(reply.Header("content-type"), "text/plain");

  const HttpReply head = HttpRequestTo(server->Port(), "HEAD", "/x");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The handler sees GET, so the length is that of the unsent body, 15 bytes.
  EXPECT_EQ(head.Header("content-length"), std::to_string(std::string("GET /x p= echo=").size()));

  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // The last case sends no body: the declared 5000 bytes already exceed the limit of 4096.
  const Case cases[] = {
      {"no request line", "\r\n\r\n", 400},
      {"a bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"a head beyond 8 KiB", "GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n",
       431},
      {"a body beyond 4 KiB", "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send(c.request)) << c.what;
    const std::string answer = client.ReadToClose();
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.what << answer;
    EXPECT_TRUE(client.closed()) << c.what;
  }
}

// The deadline covers the whole request: sending a byte now and then does
// not keep a connection that never finishes its request.
TEST(HttpServer, DropsARequestThatIsNotWholeByItsDeadline) {
  const auto server = StartEcho({milliseconds(300), 8, 8192, 4096});
  RawClient steady(server->Port());
  ASSERT_TRUE(steady.Send("GET / HTTP/1.1\r\n"));
  // At most 400 bytes follow, far below the 8192 of the head limit, so only the 300 ms deadline
  // can end the connection.
  for (int i = 0; i < 400 && !steady.PeerClosed(); ++i) {
    steady.Send("X");
    SleepMilliseconds(25);
  }
  EXPECT_TRUE(steady.PeerClosed()) << "still open after 10 s";
}

// Beyond the limit of open connections, a new client waits for one to close
// and is then served.
TEST(HttpServer, KeepsAtMostItsLimitOfConnectionsOpen) {
  const auto server = StartEcho({std::chrono::seconds(60), 2, 8192, 4096});
  RawClient first(server->Port());
  RawClient second(server->Port());
  // One byte leaves each request unfinished, so both places stay taken; the 60 s deadline keeps
  // them from expiring meanwhile.
  ASSERT_TRUE(first.Send("G"));
  ASSERT_TRUE(second.Send("G"));
  RawClient third(server->Port());
  ASSERT_TRUE(third.Send("GET /third HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(third.ReadToClose(milliseconds(300)), "") << "served beyond the limit";
  // Completes the "G" sent above; closing after the answer frees the place third waits for.
  ASSERT_TRUE(first.Send("ET /first HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(first.ReadToClose().find("GET /first"), std::string::npos);
  EXPECT_NE(third.ReadToClose().find("GET /third"), std::string::npos);
}

TEST(HttpServer, APortInUseIsAnIoError) {
  const auto server = StartEcho({});
  // The bind happens in the constructor, before its thread starts, so the failure reaches the
  // caller.
  EXPECT_THROW(HttpServer(server->Port(), {}, {}, Echo), IoError);
}

}  // namespace
}  // namespace kestrin::window
