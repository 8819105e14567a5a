/*
 * Sends HTTPS requests through libcurl, each driven to its end on the calling thread.
 * Client::create checks the options and prepares the proxy and pinned address; send then takes an
 * easy handle from a process-wide pool and the client's current Share of connections and TLS
 * sessions. Transfer's callbacks collect the response or pass it to the caller's sinks, and abort
 * by returning a short count. A context that ends wakes the poll, after which send turns the
 * outcome into one error or a Response.
 */
#include "common/http/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <mutex>

#include "common/context/context.hpp"

namespace qm::http {

namespace {

// call_once makes concurrent first callers wait until curl's global setup has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds only ASCII letters, so the result does not depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Line ends are stripped only at the back, where header lines carry them: " text/html\r\n" becomes
// "text/html". Text that is all blanks becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// inet_pton returns 1 only for a literal address, so host names are turned down and nothing is
// looked up.
bool isIpv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIpv6(const std::string& s) {
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// A host for a URL-like text: IPv6 literals in brackets.
std::string hostText(const std::string& host) {
  // Without brackets the address's own colons would run into the port: ::1 with port 1080 must
  // read [::1]:1080.
  return isIpv6(host) ? "[" + host + "]" : host;
}

// Connections and TLS sessions shared by a client's requests.
struct Share {
  CURLSH* handle = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data, so work on connections does
  // not block work on TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // curl will not free a share that an easy handle still uses. send therefore holds its shared_ptr
  // until after its easy handle has been released.
  ~Share() {
    // Closes the connections kept for reuse.
    curl_share_cleanup(handle);
  }
  // curl keeps this object's address as callback data, so it must stay where it was built.
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// One request's state, reached from curl's callbacks.
struct Transfer {
  const ClientOptions* options;
  Response response;
  std::size_t headerBytes = 0;
  // Lets send tell this abort from others, since curl reports them all as the same write error.
  bool headersTooLarge = false;
  const Streaming* streaming = nullptr;
  CURL* easy = nullptr;
  Error sinkError;  // what stopped a streamed transfer

  // curl calls this once for each complete header line, including the status line and the closing
  // blank line. Any return value other than len stops the transfer.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new response (after an interim 1xx one): its headers count alone.
      t->response.headers.clear();
      t->headerBytes = 0;
    }
    // Status line and line ends count too. With a limit of 100, a total of 100 passes and 101
    // aborts.
    t->headerBytes += len;
    if (t->headerBytes > t->options->maxHeaderBytes) {
      t->headersTooLarge = true;
      return 0;  // aborts the transfer
    }
    if ((line == "\r\n" || line == "\n") && t->streaming && t->streaming->onHeaders) {
      // The end of one response's headers; interim 1xx ones are skipped.
      long status = 0;
      // Asked of curl because the status line is not parsed here.
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) {
        t->response.status = static_cast<int>(status);
        if (Status st = t->streaming->onHeaders(t->response); !st) {
          t->sinkError = st.error();
          return 0;
        }
      }
      return len;
    }
    // Splits at the first colon, so a value such as a URL keeps its own colons. Lines without a
    // colon are counted but not stored.
    const auto colon = line.find(':');
    if (!line.starts_with("HTTP/") && colon != std::string_view::npos) {
      t->response.headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                                           std::string(trim(line.substr(colon + 1)))});
    }
    return len;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t len = size * n;
    // With a sink the body is not collected, and maxBodyBytes does not apply.
    if (t->streaming && t->streaming->bodySink) {
      if (Status st = t->streaming->bodySink(std::string_view(data, len)); !st) {
        t->sinkError = st.error();
        return 0;
      }
      return len;
    }
    std::string& body = t->response.body;
    // The min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes held,
    // room is 2: a 5-byte piece adds 2 bytes and marks the body truncated, while a 2-byte piece
    // just fits.
    const std::size_t room =
        t->options->maxBodyBytes - std::min(t->options->maxBodyBytes, body.size());
    if (len > room) {
      body.append(data, room);
      t->response.bodyTruncated = true;
      return 0;  // stops reading: the rest is not wanted
    }
    body.append(data, len);
    return len;
  }
};

// Sockets must not leak into child processes started meanwhile.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
  // Setting the flag at creation leaves no gap in which another thread could fork and exec with
  // the socket still inheritable.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Easy handles kept between requests: making one anew allocates its
// buffers and state each time. A kept handle holds no share, connection or
// option of its last request (see release()). A few are enough for the
// requests that run at once; the rest go.
class EasyPool {
 public:
  static EasyPool& instance() {
    // Never destroyed: requests may still end while the process exits.
    static auto* pool = new EasyPool();
    return *pool;
  }

  // The lock is dropped before curl_easy_init, so making a handle does not hold up other requests.
  // The result may be null, which send checks.
  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* e) {
    // Leaves the share (a kept handle must not keep it in use) and forgets
    // every option, which all pointed into the finished request.
    curl_easy_setopt(e, CURLOPT_SHARE, nullptr);
    // A reset does not detach the share, which is why that option is cleared first.
    curl_easy_reset(e);
    {
      std::lock_guard lock(mu_);
      // With eight handles idle, a ninth is freed instead, outside the lock.
      if (idle_.size() < kKept) {
        idle_.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// On failure curl returns null and leaves the list alone, so the old list is handed back
// unchanged. On success the old owner must let go before the result is wrapped, or the same nodes
// would be freed twice.
Slist append(Slist list, const std::string& line) {
  curl_slist* raw = curl_slist_append(list.get(), line.c_str());
  if (raw == nullptr) return list;
  (void)list.release();
  return Slist(raw);
}

}  // namespace

// The first match wins; later headers of the same name can be read only from the headers list.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

struct Client::Impl {
  ClientOptions options;
  // Made once from the options; curl only reads them.
  std::string proxy;
  Slist connectTo;
  std::mutex mu;
  std::shared_ptr<Share> share;  // guarded by mu
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::create(ClientOptions options) {
  globalInit();
  if (!options.pinnedAddress.empty() && !isIpv4(options.pinnedAddress) &&
      !isIpv6(options.pinnedAddress)) {
    return fail(
        fmt::format("http client: pinned address {} is not an IP address", options.pinnedAddress));
  }
  if (options.socks5 && (options.socks5->host.empty() || options.socks5->port == 0)) {
    return fail("http client: SOCKS5 proxy needs a host and a port");
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // From here on the checks read the stored copy, since options has been moved from.
  const ClientOptions& o = impl->options;
  if (o.socks5) {
    // With socks5h the proxy resolves the target's name, so it is not looked up on this machine.
    impl->proxy = fmt::format("socks5h://{}:{}", hostText(o.socks5->host), o.socks5->port);
  }
  if (!o.pinnedAddress.empty()) {
    impl->connectTo = append(Slist(), "::" + hostText(o.pinnedAddress) + ":" +
                                          (o.pinnedPort ? std::to_string(o.pinnedPort) : ""));
    if (!impl->connectTo) return fail("http client: out of memory");
  }
  impl->share = std::make_shared<Share>();
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

void Client::closeIdleConnections() {
  auto fresh = std::make_shared<Share>();
  // Declared outside the locked block, so closing the old connections never happens while mu is
  // held.
  std::shared_ptr<Share> old;
  {
    std::lock_guard lock(impl_->mu);
    old = std::exchange(impl_->share, std::move(fresh));
  }
  // old goes with its last request, closing its connections.
}

// Any HTTP status counts as success here, and so does a body cut at maxBodyBytes, which is marked
// by bodyTruncated. Errors mean that the exchange itself failed or was stopped.
Result<Response> Client::send(const Context& ctx, const Request& request,
                              const Streaming* streaming) {
  const ClientOptions& o = impl_->options;
  auto failWith = [&](const std::string& why) {
    return fail(fmt::format("{} {}: {}", request.method, request.url, why));
  };
  if (ctx.done())
    return fail(
        wrap(ctx.err(), fmt::format("{} {}: {}", request.method, request.url, ctx.err().text())));

  std::shared_ptr<Share> share;
  {
    // The copied pointer keeps this Share alive even if closeIdleConnections swaps in another
    // during the request.
    std::lock_guard lock(impl_->mu);
    share = impl_->share;
  }
  // A zero or negative requestTimeout means no limit beyond the caller's own context.
  const Context bounded =
      o.requestTimeout > Duration::zero() ? Context::withTimeout(ctx, o.requestTimeout) : ctx;

  // The values follow the field order of Transfer, so reordering its fields means changing this
  // line too.
  Transfer transfer{&o, {}, 0, false, streaming, nullptr, {}};
  std::array<char, CURL_ERROR_SIZE> errorText{};
  Slist headers;
  for (const auto& h : request.headers)
    headers = append(std::move(headers), h.name + ": " + h.value);
  headers = append(std::move(headers), "Expect:");  // no 100-continue round trip

  // Declared after everything they point to, so they are cleaned up first.
  struct EasyRelease {
    void operator()(CURL* e) const { EasyPool::instance().release(e); }
  };
  std::unique_ptr<CURL, EasyRelease> easy(EasyPool::instance().acquire());
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              &curl_multi_cleanup);
  if (!easy || !multi) return failWith("out of memory");
  CURL* e = easy.get();
  transfer.easy = e;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect comes back to the caller as an ordinary 3xx response.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // This sets the lowest version accepted; newer TLS versions may still be negotiated.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.caFile.c_str());
    // Clears curl's default certificate directory, so caFile alone supplies the trusted roots.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  const auto connectMs = std::chrono::duration_cast<std::chrono::milliseconds>(o.connectTimeout);
  // Kept between 1 and 2^30 ms. Zero would select curl's own default, so a timeout under a
  // millisecond, which truncates to 0, becomes 1; the upper bound fits a 32-bit long.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(
                       1, std::min<std::int64_t>(connectMs.count(), 1L << 30))));
  // An empty proxy also keeps proxy settings of the environment away.
  curl_easy_setopt(e, CURLOPT_PROXY, impl_->proxy.c_str());
  if (o.socks5) {
    // Passed apart from the proxy URL, so characters such as ":" or "@" need no escaping.
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, o.socks5->user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, o.socks5->password.c_str());
  }
  if (impl_->connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, impl_->connectTo.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // curl does not copy these bytes, so request.body must stay unchanged until send returns. The
    // explicit size allows NUL bytes and an empty POST.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // PUT with a body uses the POST setup under the name PUT, DELETE without one uses the GET setup,
  // and a GET with a body must be named again to undo POST.
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "POST" && (request.method != "GET" || !request.body.empty())) {
    // A body makes curl send POST; any other method is named outright.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText.data());
  curl_easy_setopt(e, CURLOPT_SHARE, share->handle);

  curl_multi_add_handle(multi.get(), e);
  CURLcode code = CURLE_OK;
  bool finished = false;
  CURLMcode multiCode = CURLM_OK;
  {
    // Ends before the multi handle goes: it wakes the poll below.
    DoneRegistration wake = bounded.onDone([m = multi.get()] { curl_multi_wakeup(m); });
    while (!bounded.done()) {
      int running = 0;
      multiCode = curl_multi_perform(multi.get(), &running);
      if (multiCode != CURLM_OK) break;
      // The multi handle has just this one transfer, so zero running means it has ended. Its
      // result comes only from the message queue.
      if (running == 0) {
        finished = true;
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
          if (m->msg == CURLMSG_DONE) code = m->data.result;
        }
        break;
      }
      // Waits at most a second for socket activity. A wakeup that arrives before the poll starts
      // is remembered by curl and makes it return at once.
      multiCode = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (multiCode != CURLM_OK) break;
    }
  }
  // Must come before the easy handle is reset for the pool and before the multi handle is
  // destroyed.
  curl_multi_remove_handle(multi.get(), e);

  // A transfer cut off by the context, or failing because it ended.
  if (!finished || (code != CURLE_OK && bounded.done())) {
    // The caller's context is checked first because bounded ends with it; the other order would
    // report a cancellation as a request timeout.
    if (ctx.done()) {
      return fail(
          wrap(ctx.err(), fmt::format("{} {}: {}", request.method, request.url, ctx.err().text())));
    }
    if (bounded.done()) {
      return fail(
          wrap(bounded.err(), fmt::format("{} {}: request timeout", request.method, request.url)));
    }
    // Reached only when a multi call failed while both contexts were still live.
    return failWith(curl_multi_strerror(multiCode));
  }
  // Checked before curl's code, which would only say that writing failed. The sink's error is
  // returned as it is, so callers can still recognise it by identity.
  if (transfer.sinkError) return fail(transfer.sinkError);
  if (transfer.headersTooLarge) {
    return failWith(fmt::format("response headers exceed {} bytes", o.maxHeaderBytes));
  }
  // Stopping at the body limit also makes curl report a write error, which is the expected end of
  // a truncated response.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.response.bodyTruncated)) {
    // The buffer starts zeroed, so an empty one means curl gave no detail and its general text is
    // used.
    return failWith(errorText[0] != '\0' ? std::string(errorText.data())
                                         : std::string(curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  // A member is not moved implicitly on return; without std::move the body would be copied.
  return std::move(transfer.response);
}

}  // namespace qm::http
