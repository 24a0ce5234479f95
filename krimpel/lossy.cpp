// Lossy recompression at the quality limit of -m: the whole image decoded into
// row buffers, encoded again at that quality, and the rule that sends a file
// that did not shrink through a second, lossless attempt.
#include <cstdio>
#include <cstdlib>

#include "krimpel.h"

bool is_lossy_attempt(const Settings& settings, int lossless_retry) {
  return settings.max_quality >= 0 && !lossless_retry;
}

void decode_to_rows(j_decompress_ptr dinfo, RowBuffers& rows) {
  jpeg_start_decompress(dinfo);
  const JDIMENSION height = dinfo->output_height;
  const size_t row_bytes = static_cast<size_t>(dinfo->output_width) * dinfo->out_color_components;
  rows.rows = static_cast<JSAMPARRAY>(std::malloc(height * sizeof(JSAMPROW)));
  if (!rows.rows) die("not enough memory");
  rows.count = 0;
  for (JDIMENSION y = 0; y < height; ++y) {
    rows.rows[y] = static_cast<JSAMPROW>(std::malloc(row_bytes));
    if (!rows.rows[y]) {
      // The address space is used up to its limit: what the rows took goes back
      // first, or the way out (a stack page, a symbol resolved) may find none.
      release_rows(rows);
      die("not enough memory");
    }
    rows.count = y + 1;
  }
  while (dinfo->output_scanline < height)
    jpeg_read_scanlines(dinfo, rows.rows + dinfo->output_scanline, height - dinfo->output_scanline);
  // The rest of the file up to its EOI, which jpeg_finish_decompress would read
  // only once the result is written: a warning there (bytes skipped after the
  // last scan's data) must count before the verdict, as in the lossless attempt.
  while (jpeg_consume_input(dinfo) != JPEG_REACHED_EOI) {
  }
}

void write_rows(const Settings& settings, j_decompress_ptr dinfo, const RowBuffers& rows,
                j_compress_ptr cinfo) {
  cinfo->in_color_space = dinfo->out_color_space;
  cinfo->input_components = dinfo->output_components;
  cinfo->image_width = dinfo->image_width;
  cinfo->image_height = dinfo->image_height;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, settings.max_quality, TRUE);
  cinfo->optimize_coding = TRUE;  // after jpeg_set_defaults, which resets it
  jpeg_start_compress(cinfo, TRUE);
  copy_kept_markers(settings, dinfo, cinfo);
  // The library writes no more than the rows that remain.
  while (cinfo->next_scanline < cinfo->image_height)
    jpeg_write_scanlines(cinfo, rows.rows + cinfo->next_scanline, dinfo->output_height);
}

bool encode_from_rows(const Settings& settings, Codecs& codecs, RowBuffers& rows, FILE* output,
                      CodecPool* pool) {
  const bool written_whole = write_lossy_progressive(settings, codecs, rows, output, pool);
  if (!written_whole) write_rows(settings, &codecs.decompressor, rows, &codecs.compressor);
  release_rows(rows);
  return written_whole;
}

void release_rows(RowBuffers& rows) {
  if (!rows.rows) return;
  for (JDIMENSION y = 0; y < rows.count; ++y) std::free(rows.rows[y]);
  std::free(rows.rows);
  rows.rows = nullptr;
  rows.count = 0;
}

bool needs_lossless_retry(const Settings& settings, int lossless_retry, long input_size,
                          long output_size) {
  return settings.max_quality >= 0 && output_size >= input_size && !lossless_retry;
}
