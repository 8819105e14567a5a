#include "updater/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/http/http.hpp"
#include "common/text/text.hpp"
#include "updater/files.hpp"
#include "updater/options.hpp"

namespace qm::updater {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxRedirects = 9;

// The extension of the name, or "." and the source type when it has none.
std::string artifactExtension(std::string_view namePath, std::string_view sourceType) {
  std::string ext = pathExtension(namePath);
  if (ext.empty() && !sourceType.empty()) ext = "." + std::string(sourceType);
  return ext;
}

// A new artifact file in a run folder of its own, once the stale ones are
// gone; the name the client asked for gives the extension. Only this
// account can change what the folder holds, so the file the checks read is
// the file the installer gets.
Result<TempFile> newArtifact(const DownloadSettings& s, std::string_view namePath,
                             std::string_view sourceType) {
  auto runFolder = makeRunFolder(s.folder(), s.elevatedBase);
  if (!runFolder) return fail(runFolder.error());
  // The clean-up removes by path, so it runs only in the folder that just
  // passed the check: in a refused one, another account could put a link
  // where it looked.
  cleanupOldTempSources(fs::path(*runFolder).parent_path().string(),
                        std::chrono::system_clock::now());
  auto file = TempFile::create(*runFolder, artifactExtension(namePath, sourceType));
  if (!file) ::rmdir(runFolder->c_str());
  return file;
}

// Appends a piece of the artifact, checking the size limit on the way so
// nothing beyond it is ever held or written: at most one byte past the
// limit is taken in, which proves the artifact too large.
Status appendWithinLimit(TempFile& file, std::uint64_t& written, std::uint64_t maxBytes,
                         std::string_view piece) {
  const std::uint64_t room = maxBytes + 1 - written;
  if (piece.size() > room) piece = piece.substr(0, static_cast<std::size_t>(room));
  written += piece.size();
  if (written > maxBytes) return fail(exceedsMaximumSizeText(maxBytes));
  return file.write(piece);
}

}  // namespace

std::string DownloadSettings::folder() const {
  return tempDir.empty() ? tempDirectory() : tempDir;
}

Status validateUpdateRedirect(const Uri& next, const std::vector<Uri>& previous) {
  if (previous.size() > static_cast<std::size_t>(kMaxRedirects))
    return fail("too many redirects while downloading Windows update");
  if (auto st = validateHTTPSUpdateURI("redirected Windows update source", next); !st) return st;
  const std::string first =
      previous.empty() ? std::string() : text::trimSpace(previous.front().host);
  const std::string now = text::trimSpace(next.host);
  if (!text::equalFold(now, first)) {
    return fail(
        fmt::format("redirected Windows update source host {} does not match original host {}",
                    text::quote(now), text::quote(first)));
  }
  return {};
}

Result<std::string> fileURIToLocalPathForOS(const Uri& uri, std::string_view os) {
  auto decoded = unescapePath(uri.escapedPath());
  if (!decoded) return fail(wrapf(decoded.error(), "decode file URI path: {}", decoded.error()));
  std::string path = std::move(*decoded);
  const bool windows = os == "windows";
  if (!uri.host.empty() && !text::equalsIgnoreCaseAscii(uri.host, "localhost")) {
    if (!windows) return "//" + uri.host + path;
    for (char& c : path)
      if (c == '/') c = '\\';
    return "\\\\" + uri.host + path;
  }
  if (!windows) return path;
  if (path.size() > 2 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

bool isQuellmarkUpdateTempArtifactName(std::string_view name) {
  if (name.size() <= 16 || !name.starts_with(kTempFilePrefix)) return false;
  const std::string ext = text::toLowerAscii(pathExtension(name));
  return ext == ".msi" || ext == ".msix" || ext == ".msixbundle" || ext == ".appinstaller";
}

bool isQuellmarkUpdateTempArtifactPath(std::string_view pathIn, const std::string& tempDir) {
  const std::string path = text::trimSpace(pathIn);
  if (path.empty()) return false;
  if (!isQuellmarkUpdateTempArtifactName(fs::path(path).filename().string())) return false;
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  if (ec) return false;
  const fs::path dir = fs::absolute(tempDir.empty() ? tempDirectory() : tempDir, ec);
  if (ec) return false;
  const fs::path rel = abs.lexically_normal().lexically_relative(dir.lexically_normal());
  if (rel.empty()) return false;
  const std::string r = rel.string();
  return r != ".." && !r.starts_with("../") && r != ".";
}

namespace {

bool isRunFolderName(std::string_view name) {
  return name.size() > kRunFolderPrefix.size() && name.starts_with(kRunFolderPrefix);
}

}  // namespace

void removeDownloadedTempArtifact(const std::string& path, const std::string& tempDir) {
  const fs::path p(text::trimSpace(path));
  const fs::path folder = p.parent_path();
  const bool inRunFolder = isRunFolderName(folder.filename().string());
  // Elevated, the artifact may lie in a run folder of the superuser's own
  // place for such folders.
  const bool elevated = ::geteuid() == 0 && tempDir.empty() && inRunFolder &&
                        isQuellmarkUpdateTempArtifactPath(p.string(), "/tmp");
  if (!isQuellmarkUpdateTempArtifactPath(path, tempDir) && !elevated) return;
  // Only where no other account can steer the path, and never through a
  // link in the folder's place: else the name could lead to another file.
  if (!checkPrivateChain(folder.string()).status) return;
  ::unlink(p.c_str());
  // The run's folder goes with its last file (never a folder with anything
  // else in it).
  if (inRunFolder) ::rmdir(folder.c_str());
}

void cleanupOldTempSources(const std::string& folder, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto limit = now - std::chrono::hours(24);
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // The entry itself, never what a link points to.
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (isRunFolderName(name) && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      // An earlier run's own folder: its stale artifacts, then the folder
      // when nothing changed in it for as long and nothing is left. A fresh
      // one, even empty, may be a run's that is just starting.
      cleanupOldTempSources(entry.path().string(), now);
      if (mtime <= limit) ::rmdir(entry.path().c_str());
      continue;
    }
    if (!isQuellmarkUpdateTempArtifactName(name) || !S_ISREG(st.st_mode)) continue;
    if (mtime <= limit) ::unlink(entry.path().c_str());
  }
}

Result<std::string> writeTempSource(const Reader& read, std::string_view namePath,
                                    std::string_view sourceType, const DownloadSettings& settings) {
  auto file = newArtifact(settings, namePath, sourceType);
  if (!file) return fail(file.error());
  std::uint64_t total = 0;
  for (;;) {
    auto piece = read();
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    if (auto st = appendWithinLimit(*file, total, settings.maxBytes, *piece); !st)
      return fail(st.error());
  }
  return file->keep();
}

namespace {

Result<std::string> copyLocal(const Context& ctx, const std::string& path,
                              std::string_view sourceType, const DownloadSettings& s) {
  auto source = ArtifactFile::open(path, s.maxBytes);
  if (!source) return fail(source.error());
  auto file = newArtifact(s, path, sourceType);
  if (!file) return fail(file.error());
  std::uint64_t total = 0;
  Status written;
  // A slow disk or share is still stopped by the run's end.
  auto copied = source->readAll(ctx, [&](std::string_view piece) {
    if (written) written = appendWithinLimit(*file, total, s.maxBytes, piece);
  });
  if (!copied) return fail(copied.error());
  if (!written) return fail(written.error());
  return file->keep();
}

Result<std::string> downloadHttps(const Context& ctx, const Uri& first,
                                  const std::string& sourceType, const DownloadSettings& s) {
  http::ClientOptions options;
  // Trust roots: the platform's, where SSL_CERT_FILE may name others.
  options.caFile = s.caFile;
  if (const char* f = std::getenv("SSL_CERT_FILE");
      options.caFile.empty() && f != nullptr && *f != '\0')
    options.caFile = f;
  auto client = http::Client::create(options);
  if (!client) return fail(client.error());
  // The whole exchange, redirects and body included, has one time limit.
  const Context bounded = Context::withTimeout(ctx, s.requestTimeout);
  std::vector<Uri> requests{first};
  Uri current = first;
  for (;;) {
    const std::string url = current.toString();
    // The body of an HTTPS response is written as it arrives.
    std::optional<TempFile> file;
    std::uint64_t written = 0;
    int status = 0;
    http::Streaming streaming;
    streaming.onHeaders = [&](const http::Response& head) -> Status {
      status = head.status;
      if (status < 200 || status > 299) return {};
      if (auto len = head.header("Content-Length")) {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
        if ((ec == std::errc() && end == len->data() + len->size() && n > s.maxBytes) ||
            ec == std::errc::result_out_of_range) {
          return fail(exceedsMaximumSizeText(s.maxBytes));
        }
      }
      // The name the client asked for gives the extension, wherever the
      // server sent it.
      auto f = newArtifact(s, first.path, sourceType);
      if (!f) return fail(f.error());
      file.emplace(std::move(*f));
      return {};
    };
    streaming.bodySink = [&](std::string_view piece) -> Status {
      if (!file) return {};  // a redirect's or an error's body
      return appendWithinLimit(*file, written, s.maxBytes, piece);
    };
    auto response = (*client)->send(bounded, http::Request{"GET", url, {}, ""}, &streaming);
    if (!response) {
      if (ctx.done()) return fail(wrapf(ctx.err(), "Get {}: {}", text::quote(url), ctx.err()));
      return fail(response.error());
    }
    if (response->status >= 300 && response->status <= 399 && response->status != 304 &&
        response->header("Location")) {
      auto loc = parseUri(*response->header("Location"));
      if (!loc) return fail(loc.error());
      Uri next = *loc;
      // A relative address is taken against the one that answered.
      if (next.scheme.empty()) {
        Uri resolved = current;
        resolved.hasUser = false;
        resolved.user.clear();
        if (!next.host.empty() || next.hasUser) {
          resolved.host = next.host;
          resolved.hasUser = next.hasUser;
          resolved.user = next.user;
          resolved.path = next.path;
          resolved.rawPath = next.rawPath;
        } else if (next.rawPath.starts_with('/')) {
          resolved.path = next.path;
          resolved.rawPath = next.rawPath;
        } else if (!next.rawPath.empty()) {
          const auto slash = current.rawPath.rfind('/');
          const std::string base =
              slash == std::string::npos ? "/" : current.rawPath.substr(0, slash + 1);
          resolved.rawPath = fs::path(base + next.rawPath).lexically_normal().generic_string();
          auto p = unescapePath(resolved.rawPath);
          if (!p) return fail(p.error());
          resolved.path = *p;
        }
        resolved.forceQuery = next.forceQuery;
        resolved.rawQuery = next.rawQuery;
        resolved.hasFragment = next.hasFragment;
        resolved.fragment = next.fragment;
        next = resolved;
      }
      if (auto st = validateUpdateRedirect(next, requests); !st) {
        return fail(wrapf(st.error(), "Get {}: {}", text::quote(next.toString()), st.error()));
      }
      requests.push_back(next);
      current = next;
      continue;
    }
    if (status < 200 || status > 299)
      return fail(fmt::format("download failed with HTTP {}", response->status));
    if (!file) return fail(fmt::format("download failed with HTTP {}", response->status));
    return file->keep();
  }
}

}  // namespace

Result<std::string> download(const Context& ctx, const std::string& source,
                             const std::string& sourceType, const DownloadSettings& settings) {
  constexpr std::string_view kLabel = "Windows update source";
  auto uri = parseUri(source);
  if (uri && (text::equalsIgnoreCaseAscii(uri->scheme, "http") ||
              text::equalsIgnoreCaseAscii(uri->scheme, "https"))) {
    if (auto st = validateHTTPSUpdateURI(kLabel, *uri); !st) return fail(st.error());
    return downloadHttps(ctx, *uri, sourceType, settings);
  }
  if (uri && text::equalsIgnoreCaseAscii(uri->scheme, "file")) {
    if (auto st = validateFileUpdateURI(kLabel, *uri); !st) return fail(st.error());
    // Paths here are this platform's: a file URI maps to the path it names.
    auto local = fileURIToLocalPathForOS(*uri, "linux");
    if (!local) return fail(local.error());
    return copyLocal(ctx, *local, sourceType, settings);
  }
  return copyLocal(ctx, source, sourceType, settings);
}

}  // namespace qm::updater
