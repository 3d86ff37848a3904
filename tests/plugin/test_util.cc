#include "test_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "grpc/health/v1/health.grpc.pb.h"

namespace plugintest {

namespace {

std::atomic<int> g_counter{0};

// The temporary directory the test process started with; tests may point
// TMPDIR elsewhere later.
const std::string& BaseTempDir() {
  // The static is initialized once, so a test that changes TMPDIR later does not move the
  // directories created after it. An empty TMPDIR counts as unset.
  static const std::string base = [] {
    const char* dir = getenv("TMPDIR");
    return std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp");
  }();
  return base;
}
// Taken before main, while TMPDIR is still the original.
const bool g_base_taken = !BaseTempDir().empty();

}  // namespace

TempDir::TempDir() {
  const std::string& base = BaseTempDir();
  std::string tmpl = base + "/tarvo-plugin-" + std::to_string(getpid()) + "-" +
                     std::to_string(g_counter.fetch_add(1)) + "-XXXXXX";
  // mkdtemp replaces the trailing X characters in place, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// cond is tested before the clock, so it runs at least once even with a zero timeout, and once
// more after the last sleep.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// lstat does not follow links, so a symlink to a socket does not count as one.
bool IsSocket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Any failure leaves pid_ at -1 and the readers unstarted, so started() is false and the
// destructor has nothing to kill, join or close.
Child::Child(const std::string& program, const std::vector<std::string>& env) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile; a stray copy of a
  // write end would hold back the end of the stream.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets a fixed set: /dev/null, the two pipes, and nothing that
  // this test process happened to inherit from whoever started it.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // File actions run in the order they were added, so this must follow the dup2 steps, which still
  // need the original pipe ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask,
  // whatever this test process has.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write ends, or the readers would not see the end of the output
  // after the child exits.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << program << ": " << strerror(rc);
    close(out[0]);
    close(err[0]);
    return;
  }
  pid_ = pid;
  out_.fd = out[0];
  err_.fd = err[0];
  out_reader_ = std::thread([this] { ReadLoop(&out_); });
  err_reader_ = std::thread([this] { ReadLoop(&err_); });
}

// Once Wait has stored a status the child is reaped and its pid may belong to another process, so
// it is not signalled. Killing comes before the joins, which need the pipes to reach their end,
// and the descriptors are closed last so that no reader still uses them.
Child::~Child() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_.fd >= 0) close(out_.fd);
  if (err_.fd >= 0) close(err_.fd);
}

void Child::ReadLoop(Stream* stream) {
  char buf[4096];
  for (;;) {
    // The read happens outside the lock, so that a silent child does not block callers of Stdout
    // or the timed waits.
    ssize_t n = read(stream->fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      stream->eof = true;
      cv_.notify_all();
      return;
    }
    stream->text.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

std::string Child::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_.text;
}

std::string Child::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_.text;
}

// The wait also stops at the end of the stream, so a child that exits without the expected text
// fails at once and not after the full timeout; the second pred call tells the two outcomes apart.
// pred runs with mu_ held and must not call Stdout or Stderr, which would lock it again.
bool Child::WaitFor(const Stream& stream, const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(stream.text) || stream.eof; }) &&
         pred(stream.text);
}

bool Child::WaitStdout(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout) const {
  return WaitFor(out_, pred, timeout);
}

bool Child::WaitStderr(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout) const {
  return WaitFor(err_, pred, timeout);
}

std::optional<std::string> Child::WaitFirstStdoutLine(std::chrono::milliseconds timeout) const {
  if (!WaitStdout([](const std::string& t) { return t.find('\n') != std::string::npos; },
                  timeout)) {
    return std::nullopt;
  }
  std::string text = Stdout();
  return text.substr(0, text.find('\n'));
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 becomes 3, while death by SIGKILL, signal 9, becomes -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      // The pipes reach their end once the child (and anything it left
      // behind holding them) is gone.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void Child::Signal(int sig) const {
  // The check matters because kill with pid -1 would signal every process this user may signal.
  if (pid_ > 0) kill(pid_, sig);
}

std::vector<std::string> InheritableFds(pid_t pid) {
  std::vector<std::string> found;
  const std::string base = "/proc/" + std::to_string(pid);
  DIR* dir = opendir((base + "/fd").c_str());
  if (dir == nullptr) {
    // Reported as an entry, because an empty result would read as a process without inheritable
    // descriptors.
    found.push_back("cannot list " + base + "/fd: " + strerror(errno));
    return found;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd <= STDERR_FILENO) continue;
    // A descriptor closed since the listing has nothing to say.
    FILE* info = fopen((base + "/fdinfo/" + entry->d_name).c_str(), "re");
    if (info == nullptr) continue;
    unsigned long flags = 0;
    bool have_flags = false;
    char line[256];
    while (fgets(line, sizeof(line), info) != nullptr) {
      // The kernel prints flags in octal, with the close-on-exec bit included, hence %lo.
      if (sscanf(line, "flags: %lo", &flags) == 1) {
        have_flags = true;
        break;
      }
    }
    fclose(info);
    if (!have_flags || (flags & O_CLOEXEC) != 0) continue;
    char target[512] = "";
    const ssize_t n = readlink((base + "/fd/" + entry->d_name).c_str(), target, sizeof(target) - 1);
    if (n > 0) target[n] = '\0';
    found.push_back(std::string(entry->d_name) + " -> " + target +
                    common::StringPrintf(" (flags 0%lo)", flags));
  }
  closedir(dir);
  return found;
}

std::vector<std::string> SplitHandshake(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    // For the last field bar is npos and the count is huge, which substr clips to the end. Empty
    // fields are kept: a||b gives a, an empty string and b, and an empty line gives one empty
    // field.
    fields.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return fields;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

RunningServer::RunningServer(const std::string& dir,
                             const std::function<void(plugin::GRPCServer&)>& configure) {
  server.logger = logging::Discard();
  if (configure) configure(server);
  init_error = server.Init();
  auto made = plugin::serverListener(dir);
  if (!made.ok()) {
    ADD_FAILURE() << "listener: " << made.error().message();
    return;
  }
  listener = *made;
  if (init_error) return;
  serving_ = std::thread([this] { server.Serve(listener); });
}

RunningServer::~RunningServer() {
  // Stop comes first because the join waits for Serve to return; the listener is closed when the
  // serving thread no longer uses it.
  server.Stop();
  if (serving_.joinable()) serving_.join();
  if (listener) listener->Close();
}

std::shared_ptr<grpc::Channel> RunningServer::Channel() const {
  return grpc::CreateChannel("unix:" + path(), grpc::InsecureChannelCredentials());
}

HealthAnswer CheckHealth(const std::shared_ptr<grpc::Channel>& channel,
                         const std::string& service) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kRpcDeadline);
  // Waits for the connection instead of failing at once when the server is not up yet; the
  // deadline above bounds the wait.
  ctx.set_wait_for_ready(true);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = stub->Check(&ctx, request, &response);
  HealthAnswer answer;
  answer.code = status.error_code();
  answer.message = status.error_message();
  if (status.ok()) answer.status = response.status();
  return answer;
}

namespace {

// Holds SIGPIPE off for this thread while a peer may vanish under a write.
class SigpipeBlock {
 public:
  // Blocking turns a SIGPIPE from a write into a pending signal of this thread; the write itself
  // then just fails with an error.
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    timespec zero{0, 0};
    // Pending signals must be taken out before the old mask returns, or SIGPIPE would be delivered
    // at that moment and by default end the process. The zero timeout makes this a poll.
    while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
};

}  // namespace

TLSClientResult TryTLS(const std::string& socket_path, const TLSClientOptions& options) {
  SigpipeBlock no_sigpipe;
  TLSClientResult result;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    result.error_text = std::string("connect: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return result;
  }
  result.connected = true;
  // A refusing server closes the connection; these only bound a server
  // that misbehaves.
  timeval tv{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

  // record_error takes the oldest entry of this thread's queue, so leftovers from earlier calls
  // must go first.
  ERR_clear_error();
  // No verification is requested, so the client does not reject the server over its certificate.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (options.LowSecurity) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
  }
  if (options.MinVersion) SSL_CTX_set_min_proto_version(ctx, options.MinVersion);
  if (options.MaxVersion) SSL_CTX_set_max_proto_version(ctx, options.MaxVersion);
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof(kAlpn));
  if (!options.CertPEM.empty()) {
    BIO* cb = BIO_new_mem_buf(options.CertPEM.data(), static_cast<int>(options.CertPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(options.KeyPEM.data(), static_cast<int>(options.KeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");

  auto record_error = [&](const char* what) {
    // With an empty queue the reason is 0 and the text is just the step's name and a colon, which
    // is still not empty and so marks a failure.
    unsigned long code = ERR_peek_error();
    result.error_reason = ERR_GET_REASON(code);
    char buf[256] = "";
    if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
    result.error_text = std::string(what) + ": " + buf;
    ERR_clear_error();
  };

  // In TLS 1.3 the client finishes before the server has judged its certificate, so success here
  // does not prove acceptance; the SETTINGS frame does.
  if (SSL_connect(ssl) == 1) {
    result.handshake_ok = true;
    result.version = SSL_version(ssl);
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    if (proto != nullptr) result.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);

    // Client preface and an empty SETTINGS frame.
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    preface.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    if (SSL_write(ssl, preface.data(), static_cast<int>(preface.size())) <= 0) {
      // A server that refused us may have closed already; its alert can
      // still be read below.
      record_error("write");
    }
    // The server's first frame: a 9-byte header whose type is SETTINGS.
    unsigned char header[9];
    size_t got = 0;
    while (got < sizeof(header)) {
      int n = SSL_read(ssl, header + got, static_cast<int>(sizeof(header) - got));
      if (n <= 0) {
        // A write error already recorded is replaced only if the read brought an OpenSSL error of
        // its own, such as the server's alert.
        if (ERR_peek_error() != 0 || result.error_text.empty()) record_error("read");
        break;
      }
      got += static_cast<size_t>(n);
    }
    // The first three header bytes are the payload length, the fourth is the type, 4 for SETTINGS.
    result.got_settings = got == sizeof(header) && header[3] == 0x04;
  } else {
    record_error("handshake");
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return result;
}

plugin::GeneratedCert MustGenerateCert() {
  auto made = plugin::generateCert();
  EXPECT_TRUE(made.ok()) << made.error().message();
  return made.ok() ? *made : plugin::GeneratedCert{};
}

}  // namespace plugintest
