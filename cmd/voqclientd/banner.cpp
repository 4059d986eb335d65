/*
 * Builds the start-up text and the local timestamp in it; both functions only return strings, and
 * RunDaemon passes the second's result to the first and prints it.
 */
#include "cmd/voqclientd/banner.h"

#include <ctime>

namespace voq::cmd {

std::string Banner(const std::string& version, const std::string& started_at) {
  const std::string stars(73, '*');
  std::string text = "\n";
  text += stars + "\n" + stars + "\n";
  text += " ____ ____ ____ ____ ____ ____ ____   ____ ____ ____\n";
  text += "||O |||R |||V |||A |||N |||T |||A || ||V |||O |||Q ||\n";
  text += "||__|||__|||__|||__|||__|||__|||__|| ||__|||__|||__||\n";
  text += "|/__\\|/__\\|/__\\|/__\\|/__\\|/__\\|/__\\| |/__\\|/__\\|/__\\|\n";
  text += stars + "\n" + stars + "\n";
  text += "version: " + version + "  started: " + started_at + "\n";
  return text;
}

std::string RFC3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text = stamp;
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char zone[16];
  // The sign is taken before the offset is made positive, so the divisions below never see a
  // negative value: -12600 gives '-', then 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  const int hours = static_cast<int>((offset / 3600) % 100);
  const int minutes = static_cast<int>((offset % 3600) / 60);
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, hours, minutes);
  return text + zone;
}

}  // namespace voq::cmd
