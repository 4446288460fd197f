// Placeholder: headerless little-endian PCM only, until recognition lands.
#include "input/get_audio.h"

#include <cstring>

namespace quavrel {

struct AudioInput::Impl {
    std::FILE* f = nullptr;
    InputSpec spec;
    uint32_t samples_to_read = 0;
    bool first = true;
    Console* console = nullptr;
};

AudioInput::AudioInput(const std::string& name, FrameHeader&, Console& console)
    : impl_(std::make_unique<Impl>()) {
    impl_->console = &console;
    impl_->f = std::fopen(name.c_str(), "rb");
    if (!impl_->f) fatal(Stream::Out, 1, "Could not find \"%s\".\n", name.c_str());
    console.out("No header found. Assuming Raw PCM sound file\n");
}

AudioInput::~AudioInput() {
    if (impl_ && impl_->f) std::fclose(impl_->f);
}

unsigned AudioInput::get_audio(PcmBuffer& buffer, int channels, int downmix) {
    Impl& s = *impl_;
    if (s.first) { s.samples_to_read = s.spec.total; s.first = false; }
    const unsigned wanted = (channels == 2 || downmix) ? 2304 : 1152;
    int16_t stage[2304];
    unsigned req = s.samples_to_read < wanted ? s.samples_to_read : wanted;
    unsigned n = static_cast<unsigned>(std::fread(stage, 2, req, s.f));
    if (n == 0) s.console->out("Hit end of audio data\n");
    s.samples_to_read -= n;
    if (n > 0 && n < wanted) {
        s.console->out("Insufficient PCM input for one frame - fillout with zeros\n");
        std::memset(stage + n, 0, (wanted - n) * 2);
        n = wanted;
        s.samples_to_read = 0;
    }
    if (channels == 2) {
        for (int i = 0; i < 1152; ++i) { buffer[0][i] = stage[2 * i]; buffer[1][i] = stage[2 * i + 1]; }
    } else if (downmix) {
        for (int i = 0; i < 1152; ++i) buffer[0][i] = static_cast<int16_t>((stage[2 * i] + stage[2 * i + 1]) / 2);
    } else {
        std::memcpy(buffer[0], stage, 1152 * 2);
    }
    return n;
}

bool AudioInput::close() {
    const bool ok = std::fclose(impl_->f) == 0;
    impl_->f = nullptr;
    return ok;
}

const InputSpec& AudioInput::spec() const { return impl_->spec; }

}  // namespace quavrel
