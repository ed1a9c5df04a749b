#pragma once

#include <memory>

namespace tlr {

class AudioPlayers;
class FileSelector;

// What the host program brought in place of the app's own platform seams. The entry sets them before the
// root is built; they belong to the host and outlive the root.
struct HostProviders {
    AudioPlayers* audioPlayers = nullptr;
    FileSelector* fileSelector = nullptr;
};
HostProviders& hostProviders();

// The audio players the app uses: the host's when it brought them, else Qt Multimedia's.
std::shared_ptr<AudioPlayers> appAudioPlayers();

} // namespace tlr
