// tolv_line_diff OLD NEW: the line diff of two files, printed as the changed lines of each
// differing hunk under a "@@ -start,count +start,count @@" header. Exit status 0 when the
// files are equal, 1 when they differ, 2 on a usage or read error. A benchmark peer of
// `git diff --no-index --histogram`, so it reads, diffs and writes the way a tool would.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "conflicts/diff.hpp"

namespace {

// A read-only mapping of a whole file, populated up front as a reader that streams the file
// into memory would be.
class MappedFile {
 public:
  bool open(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && st.st_size > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      ok = p != MAP_FAILED;
      data_ = ok ? static_cast<const char*>(p) : nullptr;
    }
    ::close(fd);
    return ok;
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  std::string_view text() const {
    return data_ ? std::string_view(data_, size_) : std::string_view();
  }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n + (!text.empty() && text.back() != '\n');
}

void write_lines(std::string& out, char prefix, std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(prefix);
    out.append(text.substr(0, len));
    if (nl == std::string_view::npos) out.append("\n\\ No newline at end of file\n");
    text.remove_prefix(len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OLD NEW\n", argv[0]);
    return 2;
  }
  MappedFile old_file, new_file;
  if (!old_file.open(argv[1]) || !new_file.open(argv[2])) {
    std::fprintf(stderr, "%s: cannot read the input files\n", argv[0]);
    return 2;
  }
  const std::vector<std::string_view> inputs = {old_file.text(), new_file.text()};
  auto diff = tolv::conflicts::diff::Diff::for_tokenizer(inputs);
  if (!diff) {
    std::fprintf(stderr, "%s\n", diff.error().to_string().c_str());
    return 2;
  }
  std::string out;
  std::size_t old_line = 1, new_line = 1;
  bool differ = false;
  auto hunks = diff->hunks();
  while (auto hunk = hunks.next_hunk()) {
    const std::string_view before = hunk->slices[0], after = hunk->slices[1];
    const std::size_t old_count = count_lines(before), new_count = count_lines(after);
    if (hunk->kind == tolv::conflicts::diff::HunkKind::Different) {
      differ = true;
      out += "@@ -" + std::to_string(old_line) + "," + std::to_string(old_count) + " +" +
             std::to_string(new_line) + "," + std::to_string(new_count) + " @@\n";
      write_lines(out, '-', before);
      write_lines(out, '+', after);
    }
    old_line += old_count;
    new_line += new_count;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return differ ? 1 : 0;
}
