/*
 * Builds a short sine recording in memory, so an audio test needs no sound file: a 44-byte header,
 * then the samples, with each number written little-endian through the two lambdas.
 */
#pragma once

#include <QByteArray>
#include <QtEndian>

#include <cmath>
#include <cstdint>

namespace tlr::test {

// A mono 16-bit PCM WAV file of a sine tone.
inline QByteArray wavTone(int millis, int rate = 8000, double hertz = 440.0) {
    // 600 ms at 8000 Hz gives 4800 samples, so 9600 data bytes.
    const std::int32_t samples = rate * millis / 1000;
    const std::int32_t dataBytes = samples * 2;
    QByteArray out;
    auto u32 = [&out](std::uint32_t v) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    };
    auto u16 = [&out](std::uint16_t v) {
        char b[2];
        qToLittleEndian(v, b);
        out.append(b, 2);
    };
    out.append("RIFF");
    // The RIFF size leaves out its own eight leading bytes.
    u32(36 + dataBytes);
    out.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out.append("data");
    u32(dataBytes);
    for (std::int32_t i = 0; i < samples; ++i) {
        const double v = std::sin(2.0 * M_PI * hertz * i / rate) * 8000.0;
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    }
    return out;
}

} // namespace tlr::test
