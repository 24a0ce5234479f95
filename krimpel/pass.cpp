// The per-file optimization pass: read the input through the run's decompressor,
// write it again through the run's compressor into a temporary output, compare
// the sizes, and replace the target or throw the output away, never with less than
// the input holds. Prints the file's result line piece by piece as the work proceeds.
#include <unistd.h>

#include <csetjmp>
#include <cstdio>

#include "krimpel.h"

Pass* current_pass = nullptr;

namespace {

enum class PassEnd { file_done, retry };

// A progressive file may stop before its last refinement scans (a partial download
// does). libjpeg shows such a file with its blocks smoothed, and a sequential copy
// of the same coefficients without: lossless, the result would look different.
// coef_bits holds, per component and coefficient, the bit position still to come
// (-1: none of it yet); 0 everywhere means every coefficient is whole.
bool fully_refined(j_decompress_ptr dinfo) {
  if (!dinfo->progressive_mode || !dinfo->coef_bits) return true;
  for (int c = 0; c < dinfo->num_components; ++c)
    for (int k = 0; k < DCTSIZE2; ++k)
      if (dinfo->coef_bits[c][k] != 0) return false;
  return true;
}

// What follows the image in the input. With --keep=multi it goes into the result too;
// --strip-all drops it knowingly; otherwise anything but padding would be lost, and
// the file is held back like one whose image data was lost. Each pass reads it anew;
// the reason is shown once per line.
void settle_pass_trailer(Pass& pass) {
  const Settings& settings = pass.settings;
  const TrailerJob job{&pass.run.decompressor,
                       &pass.run.compressor,
                       pass.input_file,
                       pass.output_file,
                       pass.source.buffer,
                       sizeof pass.source.buffer,
                       settings.keep_multi != 0,
                       !settings.keep_comments && !settings.keep_exif && !settings.keep_iptc,
                       pass.lost_data_warning == 0};
  const char* reason = settle_trailer(job);
  if (!reason) return;
  pass.held_back = true;
  if (settings.verbosity > 0 && !pass.lossless_retry) std::printf(" (%s) ", reason);
}

// Whether the result goes in place of the target (when this is no dry run).
bool result_replaces(const Pass& pass) {
  return pass.settings.force || (!pass.held_back && pass.input_size > pass.output_size);
}

// Closes the output; false when its data may not all have reached the file. A
// result that will replace the original must be on disk before the rename, or a
// crash right after it could leave an empty file in the original's place; a sync
// that fails says the data may never get there, and counts as a failed write.
bool close_output(Pass& pass, bool will_replace) {
  const bool synced = !will_replace || fsync(fileno(pass.output_file)) == 0;
  return close_stream(pass.output_file) == 0 && synced;
}

// The sizes, the totals and the verdict. A result that is to replace its target
// is reported only once it is in place: refused at the last moment (the input
// changed, or a destination target appeared), the file ends like one whose target
// existed from the start, with its line left open and nothing counted.
void print_result(Pass& pass) {
  const Settings& settings = pass.settings;
  RunTotals& totals = pass.run.totals;
  pass.lossless_retry = 0;
  const long saved = pass.input_size - pass.output_size;
  const double percent = saved * 100.0 / pass.input_size;
  const bool keep = result_replaces(pass);
  if (keep && !settings.dry_run && !replace_target(pass)) return;
  std::printf("%ld --> %ld bytes (%0.2f%%), ", pass.input_size, pass.output_size, percent);
  ++totals.files_counted;
  // A file held back counts as one that saved nothing.
  if (keep) {
    totals.percent_sum += percent < 0 ? 0.0 : percent;
    totals.saved_kib += saved / 1024.0;
    std::puts("optimized.");
  } else {
    std::puts("skipped.");
    if (!settings.dry_run) discard_output(pass);
  }
}

// Opens the input; false when the file ends here (not opened, a directory, not a
// regular file), with its notice.
bool open_pass_input(Pass& pass) {
  const Settings& settings = pass.settings;
  InputKind kind;
  pass.input_file = open_input(pass.file_arg, &kind, &pass.input_status);
  switch (kind) {
    case InputKind::regular: return true;
    case InputKind::unopened:
      if (!settings.quiet) std::fprintf(stderr, "krimpel: can't open %s\n", pass.file_arg);
      return false;
    case InputKind::directory:
      if (settings.verbosity > 0) std::printf("directory: %s  skipped\n", pass.file_arg);
      return false;
    case InputKind::other:
      // A FIFO, device or socket: never read (it may never end, or wait for a
      // writer), never replaced by a regular file.
      std::fprintf(stderr, "krimpel: %s is not a regular file, left alone\n", pass.file_arg);
      return false;
  }
  return false;
}

// One pass over the file. Both recovery points are armed in this frame, which
// stays alive for every library call of the pass. It holds only trivially
// destructible objects, and nothing it assigns after a setjmp is read after the
// jump: the recovery code reads the pass record, which lives in the caller's frame.
PassEnd run_pass(Pass& pass) {
  const Settings& settings = pass.settings;
  j_decompress_ptr dinfo = &pass.run.decompressor;
  j_compress_ptr cinfo = &pass.run.compressor;
  const bool first_pass = !pass.lossless_retry;
  if (!open_pass_input(pass)) return PassEnd::file_done;

  if (setjmp(pass.run.decompressor_errors.jump_buffer)) {
    std::fputs(" [ERROR]\n", stdout);
    end_file_early(pass);
    return PassEnd::file_done;
  }
  if (first_pass) {
    std::printf("%s ", pass.file_arg);
    std::fflush(stdout);
  }
  pass.warning_count = 0;
  pass.lost_data_warning = 0;
  // Every pass reads its file with the decompressor as new: a file that lacks a
  // table it uses must fail as it would alone, not borrow the previous file's.
  renew_decompressor(pass.run);
  bound_codecs(pass);
  save_kept_markers(pass);
  use_file_source(pass);
  jpeg_read_header(dinfo, TRUE);
  classify_markers(pass);
  if (first_pass) {
    std::printf("%dx%d %dbit ", static_cast<int>(dinfo->image_width),
                static_cast<int>(dinfo->image_height), dinfo->num_components * 8);
    std::fputs(marker_label(pass), stdout);
    std::fflush(stdout);
  }
  pass.input_size = open_file_size(pass.input_file);
  check_image_memory(pass);
  if (lossy_pass(pass)) {
    decode_to_rows(pass);
    // The decoded rows are what the file shows, smoothed where it is not refined.
    pass.held_back = pass.lost_data_warning != 0;
  } else {
    pass.coef_arrays = jpeg_read_coefficients(dinfo);
    pass.held_back = pass.lost_data_warning != 0 || !fully_refined(dinfo);
    if (pass.lost_data_warning == 0 && pass.held_back && settings.verbosity > 0)
      std::fputs(" (progressive refinement incomplete) ", stdout);
  }
  if (first_pass) {
    std::fputs(pass.warning_count > 0 ? " [WARNING] " : " [OK] ", stdout);
    std::fflush(stdout);
  }

  if (!open_output(pass)) {
    end_file_early(pass);
    return PassEnd::file_done;
  }
  if (setjmp(pass.run.compressor_errors.jump_buffer)) {
    std::fputs(" [Compress ERROR]\n", stdout);
    end_file_early(pass);
    return PassEnd::file_done;
  }
  jpeg_stdio_dest(cinfo, pass.output_file);
  pass.progressive_written = false;
  if (lossy_pass(pass)) {
    encode_from_rows(pass);
  } else if (!write_progressive(pass)) {
    jpeg_copy_critical_parameters(dinfo, cinfo);
    cinfo->optimize_coding = TRUE;  // after the copy, which resets every parameter
    jpeg_write_coefficients(cinfo, pass.coef_arrays);
    copy_kept_markers(settings, dinfo, cinfo);
  }
  if (!pass.progressive_written) jpeg_finish_compress(cinfo);
  jpeg_finish_decompress(dinfo);
  settle_pass_trailer(pass);
  close_stream(pass.input_file);

  pass.output_size = open_file_size(pass.output_file);
  if (!close_output(pass, !settings.dry_run && result_replaces(pass))) {
    // The data did not all reach the file: never let it replace anything.
    std::fputs(" [Compress ERROR]\n", stdout);
    end_file_early(pass);
    return PassEnd::file_done;
  }
  restore_output_times(pass);
  if (retry_losslessly(pass)) return PassEnd::retry;
  print_result(pass);
  return PassEnd::file_done;
}

}  // namespace

// Both codec objects may be anywhere in a pass: aborting returns them to their
// idle state, which is also harmless when they are idle already. The compressor
// goes first, since a lossy pass may still be reading rows from the decompressor.
void end_file_early(Pass& pass) {
  jpeg_abort_compress(&pass.run.compressor);
  jpeg_abort_decompress(&pass.run.decompressor);
  close_stream(pass.input_file);
  close_stream(pass.output_file);
  release_rows(pass.row_buffers);
  delete_temp_file(pass);
}

void optimize_file(Pass& pass) {
  // The codec hooks (messages, progress, kept segments) work on this pass.
  pass.run.decompressor.client_data = &pass;
  pass.run.compressor.client_data = &pass;
  current_pass = &pass;
  pass.lossless_retry = 0;
  while (run_pass(pass) == PassEnd::retry) {
  }
  current_pass = nullptr;
  pass.run.decompressor.client_data = nullptr;
  pass.run.compressor.client_data = nullptr;
}
