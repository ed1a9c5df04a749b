#!/usr/bin/env python3
"""Writes assets/sounds/qvo_notification.wav: the register's own notification chime.

Two short sine tones (E6 then A6) with a soft attack and an exponential fade, 16-bit mono at 22 050 Hz,
about 0.4 s long. Made here from first principles so that the bundle carries no third-party audio; run it
again after changing the tones and commit the result.
"""

import math
import pathlib
import struct
import wave

RATE = 22050
TONES = [(1318.51, 0.0, 0.22), (1760.0, 0.14, 0.26)]  # frequency (Hz), start (s), length (s)
LENGTH = 0.42
VOLUME = 0.45


def sample(t: float) -> float:
    value = 0.0
    for frequency, start, length in TONES:
        local = t - start
        if 0.0 <= local < length:
            attack = min(1.0, local / 0.008)
            fade = math.exp(-local * 9.0)
            value += math.sin(2.0 * math.pi * frequency * local) * attack * fade
    return value * VOLUME


def main() -> None:
    target = pathlib.Path(__file__).resolve().parent.parent / "assets" / "sounds" / "qvo_notification.wav"
    target.parent.mkdir(parents=True, exist_ok=True)
    frames = bytearray()
    for n in range(int(RATE * LENGTH)):
        value = max(-1.0, min(1.0, sample(n / RATE)))
        frames += struct.pack("<h", int(value * 32767))
    with wave.open(str(target), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(bytes(frames))


if __name__ == "__main__":
    main()
