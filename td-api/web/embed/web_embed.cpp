// Build-time tool: writes the C++ source of the web interface's file table
// from the files under web/. Each file is stored as it is and, when that
// is smaller, brotli- and gzip-compressed, with its SHA-256 as entity tag.
// In HTML files "@TALDRIN_VERSION@" becomes the version given, and
// "@ASSET:/route@" the route of another file of web/ with the start of its
// digest as query ("/_app/app.js?v=0123456789abcdef"): scripts and styles
// are cached for a week, so a changed file must get a new address.
//
//   td_web_embed <out.cpp> <web dir> <version> <file>...

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

std::string brotli(const std::string& data, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib failed");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib failed");
  return out;
}

std::string content_type(const std::string& name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  static const std::vector<std::pair<std::string, std::string>> types = {
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : types)
    if (e == ext) return type;
  return "application/octet-stream";
}

// Bytes as an array initialiser.
std::string bytes_literal(const std::string& data) {
  std::string out;
  out.reserve(data.size() * 5 + 2);
  char buf[8];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(data[i]));
    out += buf;
    if (i % 24 == 23) out += '\n';
  }
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::cerr << "usage: td_web_embed <out.cpp> <web dir> <version> <file>...\n";
    return 2;
  }
  const fs::path out_path = argv[1];
  const fs::path web_dir = fs::canonical(argv[2]);
  const std::string version = argv[3];
  std::vector<fs::path> files;
  for (int i = 4; i < argc; ++i) files.push_back(fs::canonical(argv[i]));
  // By route text, byte for byte: the server looks routes up by bisection.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.generic_string() < b.generic_string();
  });

  struct Entry {
    std::string route;
    std::string type;
    std::string data;
  };
  std::vector<Entry> entries_in;
  std::map<std::string, std::string> digests;  // of files other than HTML
  for (const auto& file : files) {
    const std::string route = "/" + fs::relative(file, web_dir).generic_string();
    if (route.find("/..") != std::string::npos)
      throw std::runtime_error(file.string() + " is outside web/");
    Entry entry{route, content_type(route), read_all(file)};
    if (!entry.type.starts_with("text/html")) digests[route] = sha256_hex(entry.data);
    entries_in.push_back(std::move(entry));
  }

  std::string arrays;
  std::string entries;
  bool has_index = false;
  int n = 0;
  for (auto& entry : entries_in) {
    const std::string& route = entry.route;
    const std::string& type = entry.type;
    std::string& data = entry.data;
    has_index = has_index || route == "/index.html";
    if (type.starts_with("text/html")) {
      const std::string mark = "@TALDRIN_VERSION@";
      for (auto at = data.find(mark); at != std::string::npos; at = data.find(mark, at))
        data.replace(at, mark.size(), version);
      const std::string asset = "@ASSET:";
      for (auto at = data.find(asset); at != std::string::npos; at = data.find(asset, at)) {
        const auto end = data.find('@', at + asset.size());
        if (end == std::string::npos) throw std::runtime_error(route + ": unterminated " + asset);
        const std::string target = data.substr(at + asset.size(), end - at - asset.size());
        auto digest = digests.find(target);
        if (digest == digests.end())
          throw std::runtime_error(route + " names " + target + ", which web/ does not hold");
        const std::string address = target + "?v=" + digest->second.substr(0, 16);
        data.replace(at, end + 1 - at, address);
        at += address.size();
      }
    }
    const bool text = type.starts_with("text/") || type.find("json") != std::string::npos ||
                      type.find("svg") != std::string::npos;
    std::string br = brotli(data, text);
    std::string gz = gzip(data);
    if (br.size() >= data.size()) br.clear();
    if (gz.size() >= data.size()) gz.clear();
    const auto array = [&](const std::string& name, const std::string& bytes) {
      arrays += "const unsigned char " + name + "[] = {" + bytes_literal(bytes) + "0};\n";
      return "std::string_view(reinterpret_cast<const char*>(" + name + "), " +
             std::to_string(bytes.size()) + ")";
    };
    const std::string id = std::to_string(n++);
    entries += "    {" + quoted(route) + ", " + quoted(type) + ", " + quoted(sha256_hex(data)) +
               ",\n     " + array("plain_" + id, data) + ",\n     " + array("br_" + id, br) +
               ",\n     " + array("gz_" + id, gz) + "},\n";
  }
  if (!has_index) throw std::runtime_error("web/ has no index.html");

  std::ofstream out(out_path.string() + ".tmp", std::ios::binary);
  out << "// Generated from web/ by td_web_embed; do not edit.\n"
         "#include \"td-api/web/web.hpp\"\n\n"
         "namespace td::api::web {\nnamespace {\n\n"
      << arrays << "\nconst WebFile files[] = {\n"
      << entries << "};\n\n}  // namespace\n\n"
      << "std::span<const WebFile> web_files() { return files; }\n\n}  // namespace td::api::web\n";
  out.close();
  if (!out) throw std::runtime_error("cannot write " + out_path.string());
  fs::rename(out_path.string() + ".tmp", out_path);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "td_web_embed: " << e.what() << "\n";
  return 1;
}
