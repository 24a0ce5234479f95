// Lossy recompression at the quality limit of -m: the whole image decoded into
// row buffers, encoded again at that quality, and the rule that sends a file
// that did not shrink through a second, lossless pass.
#include <cstdio>
#include <cstdlib>

#include "krimpel.h"

bool lossy_pass(const Pass& pass) { return pass.settings.max_quality >= 0 && !pass.lossless_retry; }

void decode_to_rows(Pass& pass) {
  j_decompress_ptr dinfo = &pass.run.decompressor;
  RowBuffers& row_buffers = pass.row_buffers;
  jpeg_start_decompress(dinfo);
  const JDIMENSION height = dinfo->output_height;
  const size_t row_bytes = static_cast<size_t>(dinfo->output_width) * dinfo->out_color_components;
  row_buffers.rows = static_cast<JSAMPARRAY>(std::malloc(height * sizeof(JSAMPROW)));
  if (!row_buffers.rows) die("not enough memory");
  row_buffers.count = 0;
  for (JDIMENSION y = 0; y < height; ++y) {
    row_buffers.rows[y] = static_cast<JSAMPROW>(std::malloc(row_bytes));
    if (!row_buffers.rows[y]) die("not enough memory");
    row_buffers.count = y + 1;
  }
  while (dinfo->output_scanline < height)
    jpeg_read_scanlines(dinfo, row_buffers.rows + dinfo->output_scanline,
                        height - dinfo->output_scanline);
  // The rest of the file up to its EOI, which jpeg_finish_decompress would read
  // only once the result is written: a warning there (bytes skipped after the
  // last scan's data) must count before the verdict, as in the lossless pass.
  while (jpeg_consume_input(dinfo) != JPEG_REACHED_EOI) {
  }
}

void write_rows(Pass& pass, j_compress_ptr cinfo) {
  j_decompress_ptr dinfo = &pass.run.decompressor;
  cinfo->in_color_space = dinfo->out_color_space;
  cinfo->input_components = dinfo->output_components;
  cinfo->image_width = dinfo->image_width;
  cinfo->image_height = dinfo->image_height;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, pass.settings.max_quality, TRUE);
  cinfo->optimize_coding = TRUE;  // after jpeg_set_defaults, which resets it
  jpeg_start_compress(cinfo, TRUE);
  copy_kept_markers(pass.settings, dinfo, cinfo);
  // The library writes no more than the rows that remain.
  while (cinfo->next_scanline < cinfo->image_height)
    jpeg_write_scanlines(cinfo, pass.row_buffers.rows + cinfo->next_scanline, dinfo->output_height);
}

void encode_from_rows(Pass& pass) {
  if (!write_lossy_progressive(pass)) write_rows(pass, &pass.run.compressor);
  release_rows(pass.row_buffers);
}

void release_rows(RowBuffers& row_buffers) {
  if (!row_buffers.rows) return;
  for (JDIMENSION y = 0; y < row_buffers.count; ++y) std::free(row_buffers.rows[y]);
  std::free(row_buffers.rows);
  row_buffers.rows = nullptr;
  row_buffers.count = 0;
}

bool retry_losslessly(Pass& pass) {
  if (pass.settings.max_quality < 0 || pass.output_size < pass.input_size || pass.lossless_retry)
    return false;
  if (pass.settings.verbosity >= 1) std::fputs("(retry w/lossless) ", stdout);
  pass.lossless_retry = 1;
  // The lossless pass makes its own temporary output from scratch; the lossy one
  // goes now, so no road out of the second pass can leave it behind.
  delete_temp_file_quietly(pass);
  return true;
}
