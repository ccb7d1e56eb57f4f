// The system's sound player: PlaySoundA plays a RIFF WAVE file.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD SND_SYNC = 0x0000;
constexpr DWORD SND_FILENAME = 0x00020000;

// Plays the file (a system path under the drive root) synchronously; TRUE
// when it was a RIFF WAVE file and the player finished without error.
// Played by "aplay" (alsa-utils) with an argument vector.
BOOL PlaySoundA(const char* sound, HANDLE module, DWORD flags);

}  // namespace ostrel
