/*
 * Decides whether a disk statistics line has the number of fields that the running kernel writes.
 * The release string is kept in one mutex-guarded global. Each check copies it, parses its first
 * two dot-separated parts and compares the field count with the one expected for that version.
 * Until a release is stored the string is empty, so it has no dot and every check fails.
 */
#include "toolkits/sys/kernel_release.h"

#include <limits>
#include <mutex>

#include "talvern/log/log.h"

namespace agent::sys {
namespace {

std::mutex releaseMutex;
std::string releaseVersion;

// One dot-separated part of a release as a decimal integer: an optional sign
// and digits, nothing else.
Result<int64_t> parseVersionPart(std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Accumulated as a negative number so that the smallest value fits too.
  int64_t value = 0;
  if (digits.empty()) return Fail(fmt::format("parsing \"{}\": invalid syntax", part));
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(fmt::format("parsing \"{}\": invalid syntax", part));
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division rounds toward zero,
    // which makes the bound exact: at -922337203685477580 a further digit 8 is accepted and
    // reaches the minimum, while 9 is refused.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
      return Fail(fmt::format("parsing \"{}\": value out of range", part));
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    // The smallest value has no positive counterpart, so 9223372036854775808 without a minus sign
    // is out of range.
    if (value == std::numeric_limits<int64_t>::min()) {
      return Fail(fmt::format("parsing \"{}\": value out of range", part));
    }
    value = -value;
  }
  return value;
}

}  // namespace

bool KernelVersion::Compare(size_t fields) const {
  // The three version ranges do not overlap, so at most one field count fits: 14 up to 4.17, 18
  // from 4.18 to 5.4, 20 from 5.5 on. Release 5.10 therefore accepts 20 fields and nothing else.
  bool fits14 = Major <= 3 || (Major == 4 && Minor <= 17);
  bool fits18 = (Major == 4 && Minor >= 18) || (Major == 5 && Minor <= 4);
  bool fits20 = (Major == 5 && Minor >= 5) || Major >= 6;
  if ((fits14 && fields == 14) || (fits18 && fields == 18) || (fits20 && fields == 20)) return true;
  log::ERRORF("[util][KernelVersion][Compare] compare kernel version got false, version: {}, size: {}",
              fmt::format("{}.{}", Major, Minor), fields);
  return false;
}

Result<KernelVersion> GeneKernelVersion(std::string_view release) {
  auto firstDot = release.find('.');
  if (firstDot == std::string_view::npos) {
    log::ERRORF("[sys][CheckKernelRelease] InValid kernel version: {}, Parse failed when split\n", release);
    return Fail(fmt::format("InValid kernel version: {}", release));
  }
  auto secondDot = release.find('.', firstDot + 1);
  std::string_view major = release.substr(0, firstDot);
  // Without a second dot the minor part runs to the end of the string, so "5.10" parses but
  // "5.10-rc1" fails on the "-".
  std::string_view minor = release.substr(
      firstDot + 1, secondDot == std::string_view::npos ? std::string_view::npos : secondDot - firstDot - 1);
  KernelVersion version;
  auto majorValue = parseVersionPart(major);
  if (!majorValue) return Fail(fmt::format("parse major version: {} failed, err: {}", release, majorValue.error()));
  version.Major = *majorValue;
  auto minorValue = parseVersionPart(minor);
  if (!minorValue) return Fail(fmt::format("parse minor version: {} failed, err: {}", release, minorValue.error()));
  version.Minor = *minorValue;
  return version;
}

void SetReleaseVersion(std::string release) {
  std::lock_guard lock(releaseMutex);
  releaseVersion = std::move(release);
}

// Returns a copy made under the lock, so the caller can parse it while another thread stores a new
// release.
std::string ReleaseVersion() {
  std::lock_guard lock(releaseMutex);
  return releaseVersion;
}

bool CheckKernelRelease(size_t fields) {
  auto version = GeneKernelVersion(ReleaseVersion());
  return version && version->Compare(fields);
}

}  // namespace agent::sys
