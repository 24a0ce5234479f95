// libjpeg's error hooks. Every library message is counted (and shown in
// verbose mode) as part of the file's result line; every decoder warning's code
// is recorded, so a file whose image data was lost is not replaced; a fatal
// error jumps back to the recovery point that the attempt armed for the codec
// object that raised it. Also krimpel's own messages, in the add-on table.
#include <csetjmp>
#include <cstdio>

// jpeglib.h first: which codes jerror.h declares depends on the build options it includes.
#include <jpeglib.h>

#include <jerror.h>

#include "krimpel.h"

namespace {

// Indexed by code - msg_too_many_scans; format_message fills in the numbers.
const char* const own_messages[] = {
    "Too many scans: a component in more than %d",
    "Too many kept metadata segments: more than %d",
    "Image needs %d MiB of memory: more than the limit of %d MiB",
    "Image of %d blocks in a file of %d bytes: less than a bit a block",
    "A result of %d blocks could never be smaller than the file's %d bytes",
};
constexpr int own_message_count = sizeof own_messages / sizeof own_messages[0];
static_assert(msg_result_never_smaller - msg_too_many_scans + 1 == own_message_count);

}  // namespace

bool loses_image_data(int msg_code) {
  switch (msg_code) {
    case JWRN_JPEG_EOF:           // the file ends inside the image: the rest is made up
    case JWRN_HIT_MARKER:         // a scan's data stops short: its remaining blocks are zeros
    case JWRN_HUFF_BAD_CODE:      // undecodable data: coefficients zeroed, the rest may be off
    case JWRN_ARITH_BAD_CODE:     // the same for arithmetic coding
    case JWRN_MUST_RESYNC:        // a restart marker is missing: data of an interval skipped
    case JWRN_NOT_SEQUENTIAL:     // scan parameters ignored: the data may mean something else
    case JWRN_BOGUS_PROGRESSION:  // scans that do not fit together: coefficients are a guess
      return true;
    default:
      // JWRN_EXTRANEOUS_DATA (lost data only inside a scan: see warning_loses_data),
      // JWRN_JFIF_MAJOR, JWRN_ADOBE_XFORM
      // (libjpeg's reading of the colour space, which the output states), and those that
      // this program never raises (JWRN_BOGUS_ICC, JWRN_TOO_MUCH_DATA).
      return false;
  }
}

namespace {

// libjpeg traces every marker it reads, whatever the trace level: an SOS when the
// scan's entropy-coded data begins, RSTn inside it, and any other marker once the
// data has ended. Kept segments are traced by keep_segment as the library would.
// A trace that is no marker's (the scan's parameters, a recovery) changes nothing;
// a marker missing from the list only makes later padding count as lost data.
void note_marker_trace(DecodeState& decode, int msg_code) {
  switch (msg_code) {
    case JTRC_SOS: decode.in_scan_data = true; break;
    case JTRC_SOI:
    case JTRC_EOI:
    case JTRC_SOF:
    case JTRC_DHT:
    case JTRC_DQT:
    case JTRC_DRI:
    case JTRC_DAC:
    case JTRC_APP0:
    case JTRC_APP14:
    case JTRC_JFIF:
    case JTRC_JFIF_EXTENSION:
    case JTRC_ADOBE:
    case JTRC_MISC_MARKER:
    case JTRC_PARMLESS_MARKER: decode.in_scan_data = false; break;
    default: break;
  }
}

// Bytes the decoder skipped to reach a marker: between header segments a harmless
// habit of some writers; after a scan's data began, before an RSTn or the marker
// that ends the data, they are data the decoder did not read as the writer meant
// (JWRN_EXTRANEOUS_DATA comes before the trace of the marker that follows them).
bool warning_loses_data(const DecodeState& decode, int msg_code) {
  return loses_image_data(msg_code) || (msg_code == JWRN_EXTRANEOUS_DATA && decode.in_scan_data);
}

}  // namespace

extern "C" void codec_output_message(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  // Outside a file's work (the objects' creation) there is nothing to count.
  auto* client = static_cast<CodecClient*>(cinfo->client_data);
  if (!client) return;
  if (client->settings->verbosity > 0 || client->settings->json) report_note(*client->line, text);
  ++client->decode->warning_count;
}

// The standard emit_message hands only a file's first warning to output_message
// (what is counted and shown stays so), so a harmless first warning would hide a
// later one that lost data: every warning's code is looked at here first.
extern "C" void codec_emit_message(j_common_ptr cinfo, int msg_level) {
  auto* client = static_cast<CodecClient*>(cinfo->client_data);
  // err points at std_mgr, the first member, so it is the whole manager.
  auto* manager = reinterpret_cast<CodecErrorManager*>(cinfo->err);
  const int code = cinfo->err->msg_code;
  if (client && cinfo->is_decompressor) {
    DecodeState& decode = *client->decode;
    if (msg_level > 0) note_marker_trace(decode, code);
    if (msg_level < 0 && decode.lost_data_warning == 0 && warning_loses_data(decode, code))
      decode.lost_data_warning = code;
  }
  (*manager->standard_emit_message)(cinfo, msg_level);
}

extern "C" void codec_error_exit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  // err points at std_mgr, the first member, so it is the whole manager.
  auto* manager = reinterpret_cast<CodecErrorManager*>(cinfo->err);
  std::longjmp(manager->jump_buffer, 1);
}

void install_codec_hooks(CodecErrorManager& manager) {
  manager.standard_emit_message = manager.std_mgr.emit_message;
  manager.std_mgr.error_exit = codec_error_exit;
  manager.std_mgr.output_message = codec_output_message;
  manager.std_mgr.emit_message = codec_emit_message;
  manager.std_mgr.addon_message_table = own_messages;
  manager.std_mgr.first_addon_message = msg_too_many_scans;
  manager.std_mgr.last_addon_message = msg_result_never_smaller;
}

CodecFailure classify_codec_failure(bool decompressor, int msg_code) {
  if (!decompressor)
    return msg_code == JERR_FILE_WRITE ? CodecFailure::writing : CodecFailure::encoding;
  switch (msg_code) {
    case JERR_NO_SOI:       // "Not a JPEG file: starts with ..."
    case JERR_INPUT_EMPTY:  // nothing at all
      return CodecFailure::not_jpeg;
    case JERR_FILE_READ: return CodecFailure::reading;
    default: return CodecFailure::decoding;
  }
}
