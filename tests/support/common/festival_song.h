#pragma once
// Songs sung by Festival's singing mode (a diphone voice with real consonants
// and formants), for measuring note extraction on a voice nobody here wrote.
// Festival runs as a program (text2wave); it is never linked. The truth is the
// score itself. Two facts about this voice, both measured: it sings a written
// note one octave lower (it takes A5 as 440 Hz), and it plays BPM/50 beats per
// second rather than BPM/60.
#include <string>
#include <vector>

#include "common/note_metrics.h"

namespace tonvik::testfx {

struct SongNote {
  int midi = 0;  // pitch as sung; 0 is a rest
  double beats = 1.0;
  std::string syllable;
};

struct FestivalSong {
  std::string name;
  int bpm = 100;
  std::vector<SongNote> notes;
};

// A fixed set of songs: repeated pitches on several syllables, leaps, fast
// passages, rests, low and high parts of the voice.
const std::vector<FestivalSong>& festivalSongs();
const FestivalSong& festivalSong(const std::string& name);

// The score in Festival's SINGING mark-up.
std::string singingScoreXml(const FestivalSong& song);
// Truth notes from the score (rests leave gaps).
std::vector<ScoredNote> festivalTruth(const FestivalSong& song);

struct FestivalRender {
  std::string wavPath;  // 16 kHz mono WAV; empty on failure
  std::string error;    // why it failed, naming what to install
};

// Festival's two Debian voices, both male diphone voices: kal (festvox-kallpc16k) and ked (festvox-kdlpc16k).
inline constexpr const char* kFestivalKal = "kal_diphone";
inline constexpr const char* kFestivalKed = "ked_diphone";

// Renders the song with `voice` into cacheDir (created when missing), reusing an earlier
// rendering of the same score by the same voice.
FestivalRender renderFestivalSong(const FestivalSong& song, const std::string& cacheDir,
                                  const std::string& voice = kFestivalKal);
// The cache folder shared by test programs and benchmarks of one machine user.
std::string festivalCacheDir();

}  // namespace tonvik::testfx
