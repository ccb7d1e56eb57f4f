// "audio": a sound file of the configuration folder, played through the sound device.
#include <string>

#include "lib/daemon/log.h"
#include "logging/heraldd/transports.h"
#include "platform/desktop/sound.h"

namespace ostrel {

namespace {

bool g_audio_failed = false;

}  // namespace

bool herald_audio(const NOTIFY_LINE& line, const char*, const char*) {
  std::string path = std::string("/Velmor/Ostrel/sg/") + line.recipient;
  for (char& c : path)
    if (c == '\\') c = '/';
  if (!line.recipient.empty() && PlaySoundA(path.c_str(), nullptr, SND_FILENAME | SND_SYNC)) return true;
  if (!g_audio_failed) log_numbered("401 Internal error: Cannot play audio: Audio might not be configured!!");
  g_audio_failed = true;
  return false;
}

void herald_audio_reset() { g_audio_failed = false; }

}  // namespace ostrel
