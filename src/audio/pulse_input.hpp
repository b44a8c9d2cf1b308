// The audio device layer on PulseAudio (also served by PipeWire): the server's sources are the
// input devices, named by their descriptions; monitors of outputs are not microphones and are
// left out of the list. Each call opens its own connection to the server with a threaded
// main loop; a capture stream keeps one for its lifetime and delivers its data and errors on
// that loop's thread. Thread-safe.
//
// It lives beside the recorder rather than in src/platform because capture has to work headless
// (tests, the test host), and the platform target is GUI-only.
#pragma once

#include <memory>

#include "audio/audio_input.hpp"

namespace kesa::audio {

// A PulseAudio host; the server is found the usual way (PULSE_SERVER, the user's runtime folder).
std::shared_ptr<AudioHost> make_pulse_audio_host();

// The program's one host, made on first use.
std::shared_ptr<AudioHost> system_audio_host();

}  // namespace kesa::audio
