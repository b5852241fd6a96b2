#pragma once

namespace peloos {

// Owns one file descriptor; -1 is empty. Move-only; closes what it holds when destroyed, reset
// or assigned over.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Adopts fd without checks.
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other);
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // Closes the held descriptor, then adopts fd.
  void Reset(int fd = -1);
  // A new owner of dup() of the descriptor; an empty wrapper gives an empty one.
  UniqueFd Dup() const;
  // dup() of the descriptor, owned by the caller; an invalid value is returned unchanged.
  int GetUnowned() const;
  int Get() const { return fd_; }
  // Hands the descriptor to the caller and becomes empty.
  int Release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void InternalClose();
  int InternalDup() const;

  int fd_ = -1;
};

}  // namespace peloos
