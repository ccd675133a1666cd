// A password typed by the person at the terminal, and the short-lived private file that hands
// it to another program without putting it on a command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tilv2::cli {

// Text that is overwritten with zeros when it goes out of scope.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    Wipe();
    text_ = std::move(other.text_);
    other.Wipe();
    return *this;
  }
  ~Secret() { Wipe(); }
  const std::string& text() const { return text_; }

 private:
  void Wipe() {
    volatile char* bytes = text_.data();
    for (std::size_t i = 0; i < text_.size(); ++i) bytes[i] = 0;
    text_.clear();
  }
  std::string text_;
};

// The longest password read from the terminal or a password file.
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// Shows `prompt` on the terminal and reads one line with echo off (POSIX: /dev/tty; Windows: the
// console). Only when standard input is that terminal: on a pipe or without a terminal nothing
// is asked, and `problem` says so. A stop (Ctrl-C) while asking restores the echo first.
std::optional<Secret> AskPasswordOnTerminal(const std::string& prompt, std::string& problem);

// A file only the current user can read, holding a password; removed when it goes out of scope.
class PasswordFile {
 public:
  PasswordFile() = default;
  PasswordFile(const PasswordFile&) = delete;
  PasswordFile& operator=(const PasswordFile&) = delete;
  ~PasswordFile();
  // Creates the file in the temporary directory; false with `problem` when it cannot.
  bool Create(const Secret& password, std::string& problem);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tilv2::cli
