// The reading side: the loaded file and its byte reader, the information
// walk over a GIF file's blocks, and (in frame_loader / lzw_decoder) the
// decoding of one frame into a packed DIB.
#ifndef QV3GIF_READ_H
#define QV3GIF_READ_H

#include "qv3com.h"

#include <cstdint>

// Loads the whole file into a locked block of N + 10 bytes (the file, then
// zeros): 1 with fileBlock, cursor and dataEnd set, or 0 holding nothing.
int32_t LoadFileBuffer(const char *path);
// The next byte of the loaded file (0 to 255); past the file's last byte one
// 0, then -1 with the cursor no longer moving.
int32_t ReadStreamByte();
// Passes over a chain of data sub-blocks up to and including its terminator.
void SkipSubBlocks();
// Passes over the rest of an extension whose label byte has just been read.
void SkipExtension(int32_t label);
// Takes the six working tables: 1 when all are held; after 0 the caller
// calls ReleaseReadBuffers.
int32_t AllocReadTables();
// Frees whatever is held of the working tables and the file block.
void ReleaseReadBuffers();
// Forgets the handles without freeing them, before a walk starts.
void ClearReadHandles();

// The information walk: checks the file, walks its blocks to the trailer,
// describes frame `frameIndex` in `info` and returns the sum of the heights
// of all frames, or 0 when the trailer is not reached. Runs under the fault
// guard; holds nothing afterwards. Leaves StatusOk when the trailer is
// reached, StatusFailed otherwise.
int32_t SurveyGifFile(const char *path, int32_t frameIndex, ImageInfo *info);

#endif
