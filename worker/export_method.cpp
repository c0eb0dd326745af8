/*
 * Exports a model to an interchange file and reports where the file is found. exportModelMethod
 * checks the format, strips a known extension from the path, hands the rest to the host's writer
 * and then searches the disk, because the written name may carry an added extension. A file that
 * is not found does not fail the request; the reply says so in "exists".
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolkit/api/toolkit.h"
#include "worker/dispatch.h"
#include "worker/export_formats.h"
#include "worker/json_text.h"
#include "worker/model_methods.h"
#include "worker/text_convert.h"

namespace {

const ExportFormat* findFormat(const std::string& name) {
  for (const ExportFormat& f : kExportFormats) {
    // The comparison is exact, so "STEP" is refused although extensions match in either case.
    if (f.name == name) return &f;
  }
  return nullptr;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Opens the candidate for reading without blocking (a FIFO of that name must not stall
// the worker) and accepts it only as a regular file.
bool regularFileSize(const std::string& path, int64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Type and size come from the opened descriptor, so both describe the same file even if the path
  // changes meanwhile.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return false;
  size = static_cast<int64_t>(st.st_size);
  return true;
}

}  // namespace

std::string stripExportExtension(const std::string& path) {
  for (std::string_view ext : kStrippedExtensions) {
    // A path no longer than the extension is skipped, so ".stp" alone is kept and stripping never
    // leaves an empty path.
    if (ext.size() >= path.size()) continue;
    const size_t start = path.size() - ext.size();
    bool match = true;
    for (size_t i = 0; i < ext.size() && match; ++i) match = asciiLower(path[start + i]) == ext[i];
    // At most one extension goes: "a.STEP" gives "a", and "a.stp.igs" gives "a.stp".
    if (match) return path.substr(0, start);
  }
  return path;
}

std::string locateExportedFile(const std::string& requested, const std::string& format, bool& exists,
                               int64_t& size) {
  exists = false;
  size = 0;
  // The bare path is tried first; for "step" and "/tmp/a" the order is "/tmp/a", "/tmp/a.stp",
  // "/tmp/a.step".
  std::vector<std::string> candidates{requested};
  if (const ExportFormat* f = findFormat(format)) {
    for (std::string_view ext : f->extensions) {
      if (!ext.empty()) candidates.push_back(requested + std::string(ext));
    }
  }
  for (const std::string& candidate : candidates) {
    int64_t found = 0;
    if (regularFileSize(candidate, found)) {
      exists = true;
      size = found;
      return candidate;
    }
  }
  return requested;
}

std::string exportModelMethod(model_handle model, const std::vector<std::string>& args) {
  if (args.size() < 2) fail("export.model 需要 format 和 path");
  const std::string& format = args[0];
  const ExportFormat* f = findFormat(format);
  if (f == nullptr) fail("不支持的导出格式：" + format);
  const std::string requested = stripExportExtension(args[1]);
  const std::u16string widePath = utf8ToWide(requested);
  const TkError e = TkIntf3DFileWriteWithDefaultProfile(model, f->type, widePath.c_str());
  if (e != TK_NO_ERROR) fail("导出失败（TkError=" + std::to_string(e) + "）");

  bool exists = false;
  int64_t size = 0;
  const std::string found = locateExportedFile(requested, format, exists, size);
  const std::string name = modelName(model);
  return "{\"format\":" + jsonQuote(format) + ",\"path\":" + jsonQuote(found) + ",\"requestedPath\":" +
         jsonQuote(requested) + ",\"exists\":" + (exists ? "true" : "false") + ",\"size\":" + std::to_string(size) +
         ",\"model\":" + jsonQuote(name) + "}";
}
