#include "support/http_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/temporary_directory.h"
#include "support/tls_server.h"

namespace native_update::testing {
namespace {

// Above the requests any test holds at once; more of a multiplexed batch
// wait for a thread. Each is a thread of every server (slow to start under
// Wine).
constexpr std::size_t kRequestThreads = 72;

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

struct TestHttpServer::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, std::string> objects;
  std::map<std::string, Misbehaviour> misbehaviours;
  std::vector<RecordedRequest> requests;

  void answer(const httplib::Request& request, httplib::Response& response) {
    // The library would answer a Range on its own; every byte here is the test's.
    const_cast<httplib::Request&>(request).ranges.clear();
    Misbehaviour misbehaviour;
    std::optional<std::string> object;
    std::optional<int> scripted_status;
    {
      std::lock_guard lock(mutex);
      requests.push_back({request.path, {request.headers.begin(), request.headers.end()}});
      if (auto found = misbehaviours.find(request.path); found != misbehaviours.end()) {
        if (!found->second.statuses.empty()) {
          scripted_status = found->second.statuses.front();
          found->second.statuses.erase(found->second.statuses.begin());
        }
        misbehaviour = found->second;
        if (found->second.times > 0 && --found->second.times == 0) {
          // What is left of the script still runs; the misbehaviour ends.
          Misbehaviour rest;
          rest.statuses = std::move(found->second.statuses);
          found->second = std::move(rest);
        }
      }
      if (auto found = objects.find(request.path); found != objects.end()) object = found->second;
    }
    if (misbehaviour.on_request) misbehaviour.on_request();
    if (misbehaviour.stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(misbehaviour.stall_ms));
    if (misbehaviour.content_encoding) response.set_header("Content-Encoding", *misbehaviour.content_encoding);
    if (scripted_status) {
      response.status = *scripted_status;
      if (misbehaviour.location) response.set_header("Location", *misbehaviour.location);
      response.set_content("scripted", "text/plain");
      return;
    }
    if (!object) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    std::uint64_t from = 0;
    const std::string range = request.get_header_value("Range");
    if (range.rfind("bytes=", 0) == 0 && !misbehaviour.ignore_range) from = std::stoull(range.substr(6));
    const std::uint64_t total = object->size();
    if ((from > 0 && from < total) || misbehaviour.partial_without_range) {
      response.status = 206;
      response.set_header("Content-Range", misbehaviour.content_range.value_or(
                                               "bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" +
                                               std::to_string(total)));
    } else {
      response.status = 200;
      from = 0;
    }
    std::string body = object->substr(from);
    if (misbehaviour.extra_bytes > 0) body.append(misbehaviour.extra_bytes, 'X');
    if (misbehaviour.extra_bytes < 0) body.resize(body.size() - std::min<std::size_t>(body.size(), -misbehaviour.extra_bytes));
    if (!misbehaviour.mid_body && misbehaviour.trickle_bytes == 0 && !misbehaviour.end_mid_body) {
      response.set_content(body, "application/octet-stream");
      return;
    }
    const std::size_t pause_at = std::min(misbehaviour.mid_body_after, body.size());
    // Taken before the provider takes the body: a length of 0 would send it
    // without a Content-Length.
    const std::size_t size = body.size();
    response.set_content_provider(
        size, "application/octet-stream",
        [body = std::move(body), pause_at, misbehaviour](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset == pause_at) {
            if (misbehaviour.mid_body) misbehaviour.mid_body();
            // Returning false makes the library end the connection.
            if (misbehaviour.end_mid_body) return false;
          }
          std::size_t end = offset < pause_at ? pause_at : body.size();
          if (offset >= pause_at && misbehaviour.trickle_bytes > 0) {
            if (offset > pause_at) std::this_thread::sleep_for(std::chrono::milliseconds(misbehaviour.trickle_pause_ms));
            end = std::min(end, offset + misbehaviour.trickle_bytes);
          }
          return sink.write(body.data() + offset, end - offset);
        });
  }
};

TestHttpServer::TestHttpServer(std::optional<TlsOptions> tls) : state_(std::make_shared<State>()) {
  secure_ = tls.has_value();
  state_->server = tls ? make_tls_server(*tls) : std::make_unique<httplib::Server>();
  // One request per connection, so stopping never waits for an idle client.
  state_->server->set_keep_alive_max_count(1);
  // A thread for each request of a batch that a multiplexing frontend passes
  // on at once, however few cores the machine has.
  state_->server->new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
  // A plain pointer: the server belongs to the state, so a shared one would
  // keep both alive for ever.
  State* state = state_.get();
  state_->server->Get(".*", [state](const httplib::Request& request, httplib::Response& response) {
    state->answer(request, response);
  });
  // cpp-httplib listens with a backlog of 5: the connections of a batch
  // overflow it on a busy machine, and each connection whose opening the
  // system drops then waits a second for its next try, past the stall limit
  // of a test's quick transfer limits. The socket listens again with the
  // system's whole backlog (Windows keeps the first one: its build sets it).
  socket_t listening = INVALID_SOCKET;
  state_->server->set_socket_options([&listening](socket_t socket) {
    httplib::default_socket_options(socket);
    listening = socket;
  });
  const int port = state_->server->bind_to_any_port("127.0.0.1");
  if (port <= 0 || ::listen(listening, SOMAXCONN) != 0) throw std::runtime_error("test server cannot bind to 127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  state_->thread = std::thread([state] { state->server->listen_after_bind(); });
  for (int i = 0; i < 500 && !state_->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TestHttpServer::~TestHttpServer() {
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string TestHttpServer::base_url() const {
  return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

void TestHttpServer::put(const std::string& path, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->objects["/" + path] = std::move(body);
}

void TestHttpServer::clear() {
  std::lock_guard lock(state_->mutex);
  state_->objects.clear();
}

void TestHttpServer::save(const std::filesystem::path& directory) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& [path, body] : state_->objects) write_file(directory / path.substr(1), body);
}

void TestHttpServer::misbehave(const std::string& path, Misbehaviour misbehaviour) {
  std::lock_guard lock(state_->mutex);
  state_->misbehaviours["/" + path] = std::move(misbehaviour);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace native_update::testing
