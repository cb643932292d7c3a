// Parsing one log with the user's script, the local copy of the result and its upload to the log server.
#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ascension_log/ascension_log.hpp"
#include "ascension_log/files.hpp"
#include "platform/console.hpp"
#include "qel/http/http.hpp"
#include "qel/util/addresses.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/uri.hpp"
#include "qel/util/util.hpp"

namespace tavix::ascension_log {

using platform::consoleLine;

namespace {

constexpr const char* kUploadPath = "/tavix/ascension-log";
// The parentheses capture the id alone, without its "logid: " label, so the first group of a match
// is what goes into the links.
constexpr const char* kLogIdPattern = "logid: ([0-9a-z]{40})";
constexpr const char* kParsedDirectory = "logs/parsed/";
// zlib's window bits for a gzip wrapper around the default 32 KiB window.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kDefaultMemLevel = 8;

std::string gzipped(const std::string& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kDefaultMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: cannot start compression");
  // deflateBound gives the largest size the gzip stream can reach for this input, so one deflate
  // call with Z_FINISH has room for everything and no output loop is needed.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const std::size_t produced = stream.total_out;
  deflateEnd(&stream);
  // Checked only after deflateEnd, so the stream's memory is released on the failing path too.
  // Z_STREAM_END is the one result that means the whole input and the gzip trailer were written.
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed (" + std::to_string(rc) + ")");
  out.resize(produced);
  return out;
}

std::string base64(const std::string& bytes) {
  // Four characters per three bytes, and the NUL that EVP_EncodeBlock adds.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the length without its NUL, so this cuts the spare byte off. Four
  // input bytes reserve (4 + 2) / 3 * 4 + 1 = 9 characters and keep 8; empty input reserves 1 and
  // keeps none.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// "Nothing", or "Just (<id>,<quoted name>,<ascension>)": the key stays out of the console.
std::string infoLine(const std::optional<ParsedLogInfo>& info) {
  if (!info) return "Nothing";
  return "Just (" + std::to_string(info->logPlayerId) + "," + qel::util::showText(info->logCharacterName) + "," +
         std::to_string(info->logAscension) + ")";
}

// Puts both arguments into the HTML unescaped. The id comes from a kLogIdPattern match, so it
// holds only digits and lowercase letters; a looser pattern would need escaping here.
std::string uploadPage(const std::string& server, const std::string& logId) {
  const std::string view = server + "/qel/viewlog?logid=" + logId;
  const std::string forum = server + "/qel/viewlog-forumpost?logid=" + logId;
  return "<html><body><p>Log uploaded to server with ID: <tt>" + logId + "</tt></p><p>Link to view log: <a href=\"" +
         view + "\">" + view + "</a></p><p>View simplified log: <a href=\"" + forum +
         "\">BBCode formatted for forum posting</a></p></body></html>";
}

}  // namespace

std::string base64GzippedText(const std::string& bytes) { return base64(gzipped(bytes)); }

std::string parseAndUploadLog(const std::string& databasePath, const std::string& logKey, const LogParser& parser) {
  ParseLogResult result;
  {
    // The inner scope destroys the database handle before the file is written and the upload
    // starts; the result is declared outside so that it outlives it.
    qel::util::Database db = qel::util::Database::open(databasePath);
    result = parser(db);
  }
  consoleLine(infoLine(result.info));
  if (!result.info) return "Log parsing error: No ascension turns found";
  // A failed script leaves no text: an earlier parsed file stays and nothing empty reaches the server.
  if (result.jsonText.empty()) return "Log parsing error: Parsing failed, the parse script produced no log";

  const ParsedLogInfo& info = *result.info;
  // Written before the upload, so a failed upload still leaves the parsed log on disk. The key
  // becomes part of the path unchecked here: ascension_logs_page passes only keys its list offers.
  // The directory must already exist, since the temporary file is created in it.
  detail::writeFileInPlace(kParsedDirectory + std::string("parsed-log-") + logKey + ".json", result.jsonText);

  const std::string server = qel::util::logServerAddress();
  const FormFields form{
      {"action", "store"},
      {"playerid", std::to_string(info.logPlayerId)},
      {"secretkey", info.logSecretKey},
      {"charactername", info.logCharacterName},
      {"ascensionnumber", std::to_string(info.logAscension)},
      {"base64gzippedjsonlog", base64GzippedText(result.jsonText)},
  };
  const std::string reply =
      qel::http::simpleHttpPost(qel::util::versionTag, qel::util::mkUri(server + kUploadPath), form);
  consoleLine("ret: " + reply);
  const qel::util::RegexMatches ids =
      qel::util::regexGroups(kLogIdPattern, reply, qel::util::RegexMode::NewlineSensitive);
  // Exactly one id counts as success: a reply with none, or with several, gives the failure text.
  if (ids.size() != 1) return "??? Failed to upload parsed log ???";
  return uploadPage(server, ids.front().front());
}

}  // namespace tavix::ascension_log
