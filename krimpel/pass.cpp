// One file's work: read the input through the run's decompressor, write it again
// through the run's compressor into a temporary output, decide on the result,
// and replace the target or throw the output away, never with less than the
// input holds. An attempt is one reading and writing of the file; a lossy one
// that did not shrink it is followed by a lossless one.
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "krimpel.h"

namespace {

enum class AttemptEnd { file_done, retry };

// Opens the input for the attempt; false when the file ends here (not opened, a
// directory, not a regular file, not read whole), with its notice.
bool open_attempt_input(const Settings& settings, FileWork& work) {
  LeftAlone reason = LeftAlone::unopened;
  switch (open_file_input(work.input)) {
    case InputOpening::opened: return true;
    case InputOpening::unopened: break;
    case InputOpening::directory: reason = LeftAlone::directory; break;
    case InputOpening::not_regular:
      // A FIFO, device or socket: never read (it may never end, or wait for a
      // writer), never replaced by a regular file.
      reason = LeftAlone::not_regular;
      break;
    case InputOpening::not_held:
      report_name(work.line, work.file_arg);
      report_failure(work.line, CodecFailure::reading);
      if (!settings.quiet)
        std::fprintf(work.line.notices, "krimpel: %s: %s\n", work.file_arg,
                     work.input.error == EFBIG ? "too large to hold in memory"
                                               : std::strerror(work.input.error));
      return false;
  }
  report_left_alone(settings, work.line, work.file_arg, reason);
  return false;
}

// Why an attempt ends before its result.
enum class EarlyEnd {
  decoding_error,
  encoding_error,
  write_error,
  target_exists,
  link_in_way,
  cannot_write_directory
};

// The one way out of an attempt that ends early: what the line says, then
// everything the file holds let go. A codec error is told by the code the
// library left in the object's error manager.
AttemptEnd end_attempt_early(const Settings& settings, Codecs& codecs, FileWork& work,
                             EarlyEnd why) {
  switch (why) {
    case EarlyEnd::decoding_error:
      report_failure(work.line, classify_codec_failure(true, codecs.decompressor.err->msg_code));
      break;
    case EarlyEnd::encoding_error:
      report_failure(work.line, classify_codec_failure(false, codecs.compressor.err->msg_code));
      break;
    case EarlyEnd::write_error: report_failure(work.line, CodecFailure::writing); break;
    case EarlyEnd::target_exists:
      report_left_alone(settings, work.line, work.file_arg, LeftAlone::target_exists);
      break;
    case EarlyEnd::link_in_way:
      report_left_alone(settings, work.line, work.file_arg, LeftAlone::link_in_destination);
      break;
    case EarlyEnd::cannot_write_directory:
      report_left_alone(settings, work.line, work.file_arg, LeftAlone::cannot_write_directory);
      break;
  }
  end_file_early(settings, codecs, work);
  return AttemptEnd::file_done;
}

// What follows the image in the input. With --keep=multi or -f it goes into the result
// too; --strip-all drops it knowingly; otherwise anything but padding would be lost, and
// the file is held back like one whose image data was lost, its sizes those of a result
// with the data carried over. Each attempt reads it anew; the reason is shown once per
// line (and always in --json's messages).
void settle_attempt_trailer(const Settings& settings, Codecs& codecs, CodecPool* pool,
                            FileWork& work) {
  FileSource& source = work.input.source;
  const bool drop = !settings.keep_comments && !settings.keep_exif && !settings.keep_iptc;
  const TrailerContext trailer{&codecs.decompressor,
                               &codecs.compressor,
                               work.input.stream,
                               work.output.stream,
                               source.unhanded,
                               source.unhanded_count,
                               source.buffer,
                               sizeof source.buffer,
                               settings.keep_multi || (settings.force && !drop),
                               settings.keep_multi != 0,
                               &settings,
                               pool,
                               drop,
                               work.decode.lost_data_warning == 0};
  source.unhanded_count = 0;
  const TrailerEnd end = settle_trailer(trailer);
  work.decode.left_whole = end.left_whole;
  DroppedBytes& dropped = work.markers.dropped;
  dropped.bytes[dropped_trailer] = end.dropped;
  if (end.uncarried > 0) {
    // The line tells what the result with the data would be: the trailer, the MPF segment
    // and the XMP carried over as they are, the rest dropped.
    work.decode.uncarried =
        static_cast<long>(end.uncarried + dropped.bytes[dropped_xmp] + dropped.bytes[dropped_mpf]);
    dropped.bytes[dropped_xmp] = dropped.bytes[dropped_mpf] = 0;
  }
  if (!end.reason) return;
  if (work.decode.held_back == Reason::none) work.decode.held_back = Reason::data_after_image;
  if ((settings.verbosity > 0 || settings.json) && !work.lossless_retry)
    report_note(work.line, end.reason);
}

LeftAlone refusal_of(Placement placement) {
  switch (placement) {
    case Placement::input_changed: return LeftAlone::changed_while_read;
    case Placement::no_directory: return LeftAlone::no_destination;
    case Placement::link_in_way: return LeftAlone::link_in_destination;
    case Placement::cannot_rename: return LeftAlone::cannot_replace;
    case Placement::placed:
    case Placement::discarded:
    case Placement::copy_failed:
    case Placement::target_appeared: break;
  }
  return LeftAlone::target_exists;
}

// Puts a finished result where it goes or throws it away, then writes the sizes
// and the verdict and counts the file. A result that was to replace its target
// but was refused at the last moment (the input changed, or a destination target
// appeared) ends like one whose target existed from the start: its line left
// open, nothing counted.
void place_and_report(const Settings& settings, RunTotals& totals, FileWork& work,
                      Decision decision) {
  work.lossless_retry = 0;
  const Placement placement = place_result(settings, work.input, work.output, decision.verdict);
  switch (placement) {
    case Placement::placed: work.line.output = result_path(work.output); break;
    case Placement::discarded: break;
    case Placement::copy_failed:
      report_failure(work.line, CodecFailure::writing);
      discard_output(settings, work.output);
      return;
    case Placement::cannot_rename:
      if (!files_fail_alone(settings, work)) die("cannot rename temp file");
      std::fprintf(work.output.notices,
                   "krimpel: cannot rename the result onto %s: %s, left alone\n",
                   work.output.target_path, std::strerror(work.output.error));
      [[fallthrough]];
    case Placement::input_changed:
    case Placement::target_appeared:
    case Placement::no_directory:
    case Placement::link_in_way:
      report_left_alone(settings, work.line, work.file_arg, refusal_of(placement));
      discard_output(settings, work.output);
      return;
  }
  report_dropped(work.line, work.markers.dropped, settings.verbosity > 0);
  report_result(work.line, work.input.size, work.output.size + work.decode.uncarried, decision);
  count_result(totals, work.input.size, work.output.size + work.decode.uncarried, decision.verdict);
}

// The decoding half of an attempt: the header read and the image decoded, to
// rows for a lossy attempt and to its coefficients otherwise, with whether the
// result would hold less than the input. Any call may jump to the decompressor's
// recovery point in run_attempt: this frame holds only trivially destructible
// objects.
void decode_attempt(const Settings& settings, Codecs& codecs, FileWork& work, bool lossy) {
  j_decompress_ptr dinfo = &codecs.decompressor;
  const bool first_attempt = !work.lossless_retry;
  // Nothing of an earlier attempt's decoding survives: its rows were released as
  // they were encoded, and its coefficients were the decompressor's.
  work.decode = DecodeState{};
  // Every attempt reads its file with the decompressor as new: a file that lacks
  // a table it uses must fail as it would alone, not borrow the previous file's.
  renew_decompressor(codecs);
  bound_codecs(codecs, work.decode.scans);
  save_kept_markers(settings, dinfo, work.markers);
  use_file_source(work.input, dinfo);
  jpeg_read_header(dinfo, TRUE);
  classify_markers(dinfo, work.markers);
  if (first_attempt) report_header(work.line, dinfo, marker_label(work.markers, dinfo));
  measure_input(work.input);
  check_image_memory(dinfo, lossy);
  check_coded_size(dinfo, work.input.size, lossy, settings.force);
  if (lossy) {
    decode_to_rows(dinfo, work.decode.rows);
    // The decoded rows are what the file shows, smoothed where it is not refined.
    work.decode.held_back = work.decode.lost_data_warning != 0 ? Reason::lost_data : Reason::none;
  } else {
    work.decode.coef_arrays = jpeg_read_coefficients(dinfo);
    work.decode.held_back = work.decode.lost_data_warning != 0 ? Reason::lost_data
                            : !is_fully_refined(dinfo)         ? Reason::partially_refined
                                                               : Reason::none;
    if (work.decode.held_back == Reason::partially_refined && settings.verbosity > 0)
      report_note(work.line, "progressive refinement incomplete");
  }
  if (first_attempt) report_status(work.line, work.decode.warning_count > 0);
}

// Opens the attempt's output; false when the file ends there, through
// end_attempt_early.
bool open_attempt_output(const Settings& settings, Codecs& codecs, FileWork& work) {
  switch (open_output(settings, work.input, work.output)) {
    case OutputOpening::opened: return true;
    case OutputOpening::target_exists:
      end_attempt_early(settings, codecs, work, EarlyEnd::target_exists);
      break;
    case OutputOpening::link_in_way:
      if (!files_fail_alone(settings, work)) die("error opening target file");
      end_attempt_early(settings, codecs, work, EarlyEnd::link_in_way);
      break;
    case OutputOpening::unwritable:
      if (!files_fail_alone(settings, work)) die("error opening target file");
      std::fprintf(work.output.notices,
                   "krimpel: cannot write a temporary file beside %s: %s, left alone\n",
                   work.output.target_path, std::strerror(work.output.error));
      end_attempt_early(settings, codecs, work, EarlyEnd::cannot_write_directory);
      break;
    case OutputOpening::failed: die("error opening target file");
  }
  return false;
}

// The encoding half of an attempt: the result written whole into the output,
// then what follows the input's image settled. Any call may jump to a recovery
// point in run_attempt: this frame holds only trivially destructible objects.
void encode_attempt(const Settings& settings, Codecs& codecs, CodecPool* pool, FileWork& work,
                    bool lossy) {
  j_decompress_ptr dinfo = &codecs.decompressor;
  j_compress_ptr cinfo = &codecs.compressor;
  jpeg_stdio_dest(cinfo, work.output.stream);
  // Written whole by progressive.cpp: the run's compressor has nothing to finish.
  const bool written_whole =
      lossy
          ? encode_from_rows(settings, codecs, work.decode.rows, work.output.stream, pool)
          : write_progressive(settings, codecs, work.decode.coef_arrays, work.output.stream, pool);
  if (!lossy && !written_whole) {
    jpeg_copy_critical_parameters(dinfo, cinfo);
    cinfo->optimize_coding = TRUE;  // after the copy, which resets every parameter
    jpeg_write_coefficients(cinfo, work.decode.coef_arrays);
    copy_kept_markers(settings, dinfo, cinfo);
  }
  if (!written_whole) jpeg_finish_compress(cinfo);
  jpeg_finish_decompress(dinfo);
  settle_attempt_trailer(settings, codecs, pool, work);
  close_stream(work.input.stream);
}

// The end of an attempt whose result is written: its verdict, the output
// finished, then the lossless retry or the placement.
AttemptEnd settle_attempt(Run& run, FileWork& work) {
  const Settings& settings = run.settings;
  measure_output(work.output);
  if (settings.json) report_coding(work.line, output_is_progressive(work.output));
  // A trailer that would be carried to the wrong place is never forced in.
  const Decision decision =
      decide_verdict(settings.force && !work.decode.left_whole, work.decode.held_back,
                     work.input.size, work.output.size, settings.skip_below);
  if (!finish_output(work.output, decision.verdict))
    // The data did not all reach the file: never let it replace anything.
    return end_attempt_early(settings, run.codecs, work, EarlyEnd::write_error);
  restore_output_times(settings, work.input.status, work.output);
  if (needs_lossless_retry(settings, work.lossless_retry, work.input.size,
                           work.output.size + work.decode.uncarried)) {
    if (settings.verbosity >= 1 || settings.json) report_retry(work.line);
    work.lossless_retry = 1;
    // The lossless attempt makes its own temporary output from scratch; the lossy
    // one goes now, so no road out of the second attempt can leave it behind.
    delete_temp_file_quietly(work.output);
    return AttemptEnd::retry;
  }
  place_and_report(settings, run.totals, work, decision);
  return AttemptEnd::file_done;
}

// One attempt at the file. Both recovery points are armed in this frame, which
// stays alive for every library call of the attempt. It holds only trivially
// destructible objects, and nothing it assigns after a setjmp is read after the
// jump: the recovery code reads the FileWork, which lives in the driver's frame.
AttemptEnd run_attempt(Run& run, FileWork& work) {
  const Settings& settings = run.settings;
  Codecs& codecs = run.codecs;
  const bool lossy = is_lossy_attempt(settings, work.lossless_retry);
  if (!open_attempt_input(settings, work)) return AttemptEnd::file_done;

  // From here on every decompressor call of the attempt can jump back here.
  if (setjmp(codecs.decompressor_errors.jump_buffer))
    return end_attempt_early(settings, codecs, work, EarlyEnd::decoding_error);
  if (!work.lossless_retry) report_name(work.line, work.file_arg);
  decode_attempt(settings, codecs, work, lossy);
  if (!open_attempt_output(settings, codecs, work)) return AttemptEnd::file_done;
  // No compressor call comes before this point, so none can fail before its
  // recovery point is armed; from here on every one can jump back here.
  if (setjmp(codecs.compressor_errors.jump_buffer))
    return end_attempt_early(settings, codecs, work, EarlyEnd::encoding_error);
  encode_attempt(settings, codecs, run.pool, work, lossy);
  return settle_attempt(run, work);
}

}  // namespace

// coef_bits holds, per component and coefficient, the bit position still to come
// (-1: none of it yet); 0 everywhere means every coefficient is whole.
bool is_fully_refined(j_decompress_ptr dinfo) {
  if (!dinfo->progressive_mode || !dinfo->coef_bits) return true;
  for (int c = 0; c < dinfo->num_components; ++c)
    for (int k = 0; k < DCTSIZE2; ++k)
      if (dinfo->coef_bits[c][k] != 0) return false;
  return true;
}

Decision decide_verdict(bool force, Reason held_back, long input_size, long output_size,
                        const MinSaving& least) {
  if (force) return {Verdict::optimized, Reason::none};
  if (held_back != Reason::none) return {Verdict::skipped, held_back};
  if (input_size <= output_size) return {Verdict::skipped, Reason::not_smaller};
  const long saved = input_size - output_size;
  if (saved < least.bytes || saved * 100.0 < least.percent * input_size)
    return {Verdict::skipped, Reason::below_min_saving};
  return {Verdict::optimized, Reason::none};
}

// Both codec objects may be anywhere in an attempt: aborting returns them to
// their idle state, which is also harmless when they are idle already. The
// compressor goes first, since a lossy attempt may still be reading rows from the
// decompressor.
void end_file_early(const Settings& settings, Codecs& codecs, FileWork& work) {
  jpeg_abort_compress(&codecs.compressor);
  jpeg_abort_decompress(&codecs.decompressor);
  close_stream(work.input.stream);
  close_stream(work.output.stream);
  release_rows(work.decode.rows);
  delete_temp_file(settings, work.output);
}

void leave_file_alone(const Settings& settings, RunTotals& totals, FileWork& work,
                      LeftAlone reason) {
  report_left_alone(settings, work.line, work.file_arg, reason);
  report_end(settings, totals, work.line, -1);
}

FileWork* make_file_work_storage() {
  static_assert(alignof(FileWork) <= alignof(std::max_align_t));
  return static_cast<FileWork*>(std::malloc(sizeof(FileWork)));
}

// Trivially destructible, the last file's FileWork needs no destruction.
FileWork& new_file_work(FileWork* storage, const Settings& settings, const char* file_arg,
                        FILE* collected_line, FILE* collected_notices) {
  FileWork& work = *new (storage) FileWork(file_arg);
  ResultLine& line = work.line;
  line.json = settings.json != 0;
  line.lossy = settings.max_quality >= 0;
  if (collected_line)
    line.out = collected_line;
  else if (settings.to_stdout)  // standard output holds the image
    line.out = stderr;
  if (collected_notices) line.notices = collected_notices;
  work.output.notices = line.notices;
  return work;
}

void set_file_ends(const Settings& settings, FileWork& work, const FileArgument* walked,
                   int dir_fd) {
  FileInput& input = work.input;
  input.name = work.file_arg;
  if (walked) {
    // Opened, read and replaced relative to the directory it was listed in,
    // entered again without following a link.
    work.walked = true;
    work.dest_name = walked->dest_name;
    input.kind = SourceKind::walked;
    input.dir_fd = dir_fd;
    input.name = walked->entry;
    input.follow_links = false;
    work.output.source_dir = walked->dir;
  } else if (settings.to_stdout && std::strcmp(work.file_arg, "-") == 0) {
    input.kind = SourceKind::standard_input;
  }
  set_destination(settings, work.file_arg, work.dest_name, work.output);
  // Bytes that may have to go out unchanged are the ones decoded.
  input.holds_bytes = input.kind == SourceKind::standard_input ||
                      work.output.kind == DestinationKind::standard_output;
}

void optimize_file(Run& run, FileWork& work) {
  // The codec hooks (messages, progress, kept segments) work on this file's parts.
  CodecClient client{&run.settings, &work.decode, &work.markers, &work.line};
  run.codecs.decompressor.client_data = &client;
  run.codecs.compressor.client_data = &client;
  work.lossless_retry = 0;
  // Done already: ends before it is opened as a JPEG.
  if (!modified_since(run.settings, work.input))
    report_left_alone(run.settings, work.line, work.file_arg, LeftAlone::not_modified);
  else if (run.settings.update && target_is_up_to_date(run.settings, work.input, work.output))
    report_left_alone(run.settings, work.line, work.file_arg, LeftAlone::up_to_date);
  else
    while (run_attempt(run, work) == AttemptEnd::retry) {
    }
  run.codecs.decompressor.client_data = nullptr;
  run.codecs.compressor.client_data = nullptr;
  const InputStatus& opened = work.input.status;
  report_end(run.settings, run.totals, work.line,
             opened.known && S_ISREG(opened.mode) ? static_cast<long>(opened.size) : -1);
  // Every road out of a file renames or deletes what it created.
  if (temp_file_claimed(work.output)) die("temporary file left behind");
  leave_output_dir(work.output);
  close_input(work.input);
}
