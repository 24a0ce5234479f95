// The per-file optimization pass: read the input through the shared decompressor,
// write it again through the shared compressor into a temporary output, compare
// the sizes, and replace the target or throw the output away. Prints the file's
// result line piece by piece as the work proceeds.
#include <unistd.h>

#include <csetjmp>
#include <cstdio>

#include "krimpel.h"

int lossless_retry = 0;
int warning_count = 0;
FILE* input_file = nullptr;

namespace {

// Pass state that lives outside run_pass's frame: values assigned after a
// setjmp must not be read from locals once a jump has come back.
InputStatus input_status;
jvirt_barray_ptr* coef_arrays = nullptr;
long input_size = 0;
long output_size = 0;

enum class PassEnd { file_done, retry };

// A fatal error of the decompressor. Besides the input, it lets go of anything a
// lossy pass of this file still holds: its rows, and an output that was already
// written when finishing the decompressor failed.
void recover_from_decompressor_error() {
  jpeg_abort_decompress(&decompressor);
  close_stream(input_file);
  std::fputs(" [ERROR]\n", stdout);
  if (output_file) jpeg_abort_compress(&compressor);
  release_rows();
  abandon_output(true);
}

void recover_from_compressor_error() {
  jpeg_abort_compress(&compressor);
  jpeg_abort_decompress(&decompressor);
  close_stream(output_file);
  close_stream(input_file);
  std::fputs(" [Compress ERROR]\n", stdout);
  release_rows();
  abandon_output(true);
}

// Closes the output; false when its data may not all have reached the file. A
// result that will replace the original must be on disk before the rename, or a
// crash right after it could leave an empty file in the original's place; a sync
// that fails says the data may never get there, and counts as a failed write.
bool close_output(bool will_replace) {
  const bool synced = !will_replace || fsync(fileno(output_file)) == 0;
  return close_stream(output_file) == 0 && synced;
}

void print_result() {
  lossless_retry = 0;
  const long saved = input_size - output_size;
  const double percent = saved * 100.0 / input_size;
  std::printf("%ld --> %ld bytes (%0.2f%%), ", input_size, output_size, percent);
  ++run_totals.files_counted;
  run_totals.percent_sum += percent < 0 ? 0.0 : percent;
  if (input_size > output_size || settings.force) {
    run_totals.saved_kib += saved / 1024.0;
    std::puts("optimized.");
    if (!settings.dry_run) replace_target();
  } else {
    std::puts("skipped.");
    if (!settings.dry_run) discard_output();
  }
}

// One pass over the file. Both recovery points are armed in this frame, which
// stays alive for every library call of the pass; it holds only trivially
// destructible objects, and the recovery code reads only process-wide state.
PassEnd run_pass(const char* file_arg) {
  const bool first_pass = !lossless_retry;
  input_file = std::fopen(file_arg, "r");
  if (!input_file) {
    if (!settings.quiet) std::fprintf(stderr, "krimpel: can't open %s\n", file_arg);
    return PassEnd::file_done;
  }
  input_status = InputStatus{};
  if (stat_input(input_file, &input_status)) {
    close_stream(input_file);
    if (settings.verbosity > 0) std::printf("directory: %s  skipped\n", file_arg);
    return PassEnd::file_done;
  }

  if (setjmp(decompressor_errors.jump_buffer)) {
    recover_from_decompressor_error();
    return PassEnd::file_done;
  }
  if (first_pass) {
    std::printf("%s ", file_arg);
    std::fflush(stdout);
  }
  warning_count = 0;
  // Every pass reads its file with the decompressor as new: a file that lacks a
  // table it uses must fail as it would alone, not borrow the previous file's.
  renew_decompressor();
  save_kept_markers(&decompressor);
  use_file_source(&decompressor, input_file);
  jpeg_read_header(&decompressor, TRUE);
  classify_markers(&decompressor);
  if (first_pass) {
    std::printf("%dx%d %dbit ", static_cast<int>(decompressor.image_width),
                static_cast<int>(decompressor.image_height), decompressor.num_components * 8);
    std::fputs(marker_label(&decompressor), stdout);
    std::fflush(stdout);
  }
  input_size = open_file_size(input_file);
  if (lossy_pass())
    decode_to_rows(&decompressor);
  else
    coef_arrays = jpeg_read_coefficients(&decompressor);
  if (first_pass) {
    std::fputs(warning_count > 0 ? " [WARNING] " : " [OK] ", stdout);
    std::fflush(stdout);
  }

  if (!open_output(input_status)) {
    jpeg_abort_decompress(&decompressor);
    close_stream(input_file);
    release_rows();
    return PassEnd::file_done;
  }
  if (setjmp(compressor_errors.jump_buffer)) {
    recover_from_compressor_error();
    return PassEnd::file_done;
  }
  jpeg_stdio_dest(&compressor, output_file);
  progressive_written = false;
  if (lossy_pass()) {
    encode_from_rows(&decompressor, &compressor);
  } else if (!write_progressive(&decompressor, coef_arrays, input_size)) {
    jpeg_copy_critical_parameters(&decompressor, &compressor);
    compressor.optimize_coding = TRUE;  // after the copy, which resets every parameter
    jpeg_write_coefficients(&compressor, coef_arrays);
    copy_kept_markers(&decompressor, &compressor);
  }
  if (!progressive_written) jpeg_finish_compress(&compressor);
  jpeg_finish_decompress(&decompressor);
  close_stream(input_file);

  output_size = open_file_size(output_file);
  if (!close_output(!settings.dry_run && (output_size < input_size || settings.force))) {
    // The data did not all reach the file: never let it replace anything.
    std::fputs(" [Compress ERROR]\n", stdout);
    abandon_output(true);
    return PassEnd::file_done;
  }
  restore_output_times(input_status);
  if (retry_losslessly(input_size, output_size)) return PassEnd::retry;
  print_result();
  return PassEnd::file_done;
}

}  // namespace

void optimize_file(const char* file_arg) {
  lossless_retry = 0;
  while (run_pass(file_arg) == PassEnd::retry) {
  }
}
