// The libjpeg codings of the --progressive search (trial_codings.cpp): each on
// a codec object and an error manager of its own, into memory, so that a
// failure ends that coding only and no message reaches a file's result line.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include "krimpel.h"
#include "scan_coder.h"

// libjpeg's output into one growing buffer: the lossy encoder's sequential
// result, the sequential candidate and the header. Every road out of the
// search frees them before a jump of the run's compressor can happen.
struct Staging {
  jpeg_destination_mgr pub;  // first, so the library's pointer is the whole record
  JOCTET* data;
  size_t capacity;
  size_t used;
};
void free_staging(Staging& staging);

// The error manager of one coding: its messages are neither shown nor counted
// (they belong to no file's result line), and a fatal error ends that coding
// only.
struct TrialErrors {
  jpeg_error_mgr std_mgr;
  std::jmp_buf jump_buffer;
};

// One coding of the coefficients by libjpeg, on a compressor of its own.
struct LibraryCoding {
  jpeg_compress_struct cinfo;
  TrialErrors errors;
  Staging output;
  bool ok;
  // The table numbers libjpeg gave the components (those sharing a number
  // share statistics in an interleaved DC scan).
  int dc_table[MAX_COMPONENTS], ac_table[MAX_COMPONENTS];
};

// Codes the coefficients with libjpeg into coding->output, kept segments (of
// marker_source) in their usual place: sequentially with optimized tables, or,
// as the header's source, progressively with one DC scan per component.
// coding->ok tells whether it succeeded; on failure nothing is held.
void code_with_library(j_decompress_ptr source, jvirt_barray_ptr* arrays,
                       j_decompress_ptr marker_source, const Settings* settings, bool header_only,
                       LibraryCoding* coding);

// The number of block rows of every component together: the row pointers
// gather_blocks needs room for.
long block_rows(j_decompress_ptr dinfo);

// The block rows of every component into *view, their pointers in `storage`
// (block_rows of them), taken before any thread starts. A fault of the access
// raises on an error manager of this call's own, never on the decompressor's;
// false then.
bool gather_blocks(j_decompress_ptr dinfo, jvirt_barray_ptr* arrays, BlockView* view,
                   JBLOCKROW* storage);

// The lossy path's sequential result in memory, and the decompressor that
// reads its coefficients back for the search.
struct StagedCodec {
  jpeg_compress_struct cinfo;
  jpeg_decompress_struct dinfo;
  TrialErrors errors;
  Staging staging;
};

// Encodes the decoded rows at the quality limit into codec->staging, as the
// lossy attempt would write them; false when that failed (nothing is held
// then).
bool encode_staged(const Settings& settings, j_decompress_ptr dinfo, const RowBuffers& rows,
                   StagedCodec* codec);

// Reads the staged JPEG's coefficients; null when that failed. The recovery
// point of codec->dinfo's error manager is in its frame, so once it has
// returned no call may raise an error through it: the search reads the arrays
// on an error manager of its own (gather_blocks), each libjpeg coding has its
// own compressor, and end_staged_read (destroying) cannot fail.
jvirt_barray_ptr* read_staged(StagedCodec* codec);
void end_staged_read(StagedCodec* codec);

// Ends the file with a write error raised through the run's compressor, as a
// failed write of the normal path does. Called only once the search holds
// nothing, since the jump crosses its frames.
void raise_write_error(Codecs& codecs);
