// Microphone recording and transcription.
#pragma once

#include <mutex>

namespace voice {

// The recording in progress and the loaded voice model: two slots, each
// behind its own mutex, both empty at start-up.
struct VoiceState {
    std::mutex recording_lock; // guards the recording slot (none yet)
    std::mutex model_lock;     // guards the loaded-model slot (none yet)
};

} // namespace voice
