// The outgoing HTTP client against a local server: what reaches the server, and
// how failures are reported.

#include "HttpClient.h"

#include <Plugins/KestrumPluginInterface.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

using namespace KestrumHost;

namespace
{
  class HttpClientTest : public ::testing::Test
  {
  protected:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    httplib::Request seen_;

    void SetUp() override
    {
      auto echo = [this](const httplib::Request& request, httplib::Response& response)
      {
        seen_ = request;
        response.set_header("X-Answer", "yes");
        response.set_content("echo:" + request.body, "text/plain");
      };
      server_.Post("/echo", echo);
      server_.Put("/echo", echo);
      server_.Get("/missing", [](const httplib::Request&, httplib::Response& response)
      {
        response.status = 404;
        response.set_content("an error page", "text/html");
      });
      server_.Get("/slow", [](const httplib::Request&, httplib::Response& response)
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        response.set_content("late", "text/plain");
      });
      port_ = server_.bind_to_any_port("127.0.0.1");
      ASSERT_GT(port_, 0);
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      for (int i = 0; i < 200 && !server_.is_running(); i++)
      {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }

    void TearDown() override
    {
      server_.stop();
      thread_.join();
    }

    std::string Url(const std::string& path) const
    {
      return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
  };
}

TEST_F(HttpClientTest, SendsHeadersBodyAndCredentialsAndCollectsTheAnswer)
{
  HttpClient client(HostConfig::Parse("{}"));
  const std::string body = std::string("binary\0body", 11);
  OutgoingRequest request;
  request.method = KestrumHttpMethod_Post;
  request.url = Url("/echo");
  request.headers = {{"Content-Type", "application/dicom"}, {"X-Custom", "42"}, {"Expect", ""}};
  request.body = body.data();
  request.bodySize = body.size();
  request.username = "user";
  request.password = "pass";

  OutgoingAnswer answer;
  std::string error;
  ASSERT_EQ(Kestrum::ErrorCode_Success, client.Execute(request, answer, error)) << error;
  EXPECT_EQ(200, answer.status);
  EXPECT_EQ("echo:" + body, answer.body);
  EXPECT_EQ("yes", answer.headers["X-Answer"].asString());

  EXPECT_EQ(body, seen_.body);
  EXPECT_EQ("application/dicom", seen_.get_header_value("Content-Type"));
  EXPECT_EQ("42", seen_.get_header_value("X-Custom"));
  EXPECT_FALSE(seen_.has_header("Expect"));
  EXPECT_EQ("Basic dXNlcjpwYXNz", seen_.get_header_value("Authorization"));  // user:pass
}

TEST_F(HttpClientTest, ABodyGoesOutWithoutAContentTypeTheCallerDidNotGive)
{
  // libcurl would label it an HTML form ("application/x-www-form-urlencoded").
  HttpClient client(HostConfig::Parse("{}"));
  const std::string body = "\x1f\x8b compressed bytes";
  for (int32_t method : {KestrumHttpMethod_Post, KestrumHttpMethod_Put})
  {
    OutgoingRequest request;
    request.method = method;
    request.url = Url("/echo");
    request.body = body.data();
    request.bodySize = body.size();
    OutgoingAnswer answer;
    std::string error;
    ASSERT_EQ(Kestrum::ErrorCode_Success, client.Execute(request, answer, error)) << error;
    EXPECT_EQ(body, seen_.body);
    EXPECT_FALSE(seen_.has_header("Content-Type")) << method << ": " << seen_.get_header_value("Content-Type");
  }
}

TEST_F(HttpClientTest, ErrorStatusFailsButIsStillReported)
{
  HttpClient client(HostConfig::Parse("{}"));
  OutgoingRequest request;
  request.url = Url("/missing");
  OutgoingAnswer answer;
  std::string error;
  EXPECT_NE(Kestrum::ErrorCode_Success, client.Execute(request, answer, error));
  EXPECT_EQ(404, answer.status);
  EXPECT_FALSE(error.empty());
}

TEST_F(HttpClientTest, TimeoutTransportFailureAndPkcs11HaveTheirCodes)
{
  // The request's own time-out wins; without one the configured default applies.
  HttpClient client(HostConfig::Parse("{\"HttpTimeout\": 1}"));
  OutgoingAnswer answer;
  std::string error;

  OutgoingRequest slow;
  slow.url = Url("/slow");
  EXPECT_EQ(Kestrum::ErrorCode_Timeout, client.Execute(slow, answer, error));

  OutgoingRequest refused;
  refused.url = "http://127.0.0.1:1/nothing-listens-here";
  EXPECT_EQ(Kestrum::ErrorCode_NetworkProtocol, client.Execute(refused, answer, error));

  OutgoingRequest pkcs11;
  pkcs11.url = Url("/echo");
  pkcs11.pkcs11 = true;
  EXPECT_EQ(Kestrum::ErrorCode_NotImplemented, client.Execute(pkcs11, answer, error));

  // A longer per-request time-out lets the slow answer arrive.
  slow.timeout = 10;
  EXPECT_EQ(Kestrum::ErrorCode_Success, client.Execute(slow, answer, error)) << error;
  EXPECT_EQ("late", answer.body);
}

TEST_F(HttpClientTest, ConnectToRedirectsANameToTheLocalServer)
{
  HttpClient client(HostConfig::Parse(
    "{\"HttpConnectTo\": [\"remote.invalid:80:127.0.0.1:" + std::to_string(port_) + "\"]}"));
  OutgoingRequest request;
  request.method = KestrumHttpMethod_Post;
  request.url = "http://remote.invalid/echo";
  OutgoingAnswer answer;
  std::string error;
  ASSERT_EQ(Kestrum::ErrorCode_Success, client.Execute(request, answer, error)) << error;
  EXPECT_EQ("remote.invalid", seen_.get_header_value("Host"));
}

TEST(RedactUrlTest, UserInformationNeverReachesTheLog)
{
  EXPECT_EQ("https://***@host.example/a@b", RedactUrl("https://user:p%40ss@host.example/a@b"));
  EXPECT_EQ("https://host.example/path?x=a@b", RedactUrl("https://host.example/path?x=a@b"));
  EXPECT_EQ("http://***@h:8080", RedactUrl("http://u@h:8080"));
}
