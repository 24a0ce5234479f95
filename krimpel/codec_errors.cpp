// libjpeg's two error hooks. Every library message is counted (and shown in
// verbose mode) as part of the file's result line; a fatal error jumps back to
// the recovery point that the pass armed for the codec object that raised it.
#include <csetjmp>
#include <cstdio>

#include "krimpel.h"

extern "C" void codec_output_message(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  if (settings.verbosity > 0) std::printf(" (%s) ", text);
  ++warning_count;
}

extern "C" void codec_error_exit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  // err points at std_mgr, the first member, so it is the whole manager.
  auto* manager = reinterpret_cast<CodecErrorManager*>(cinfo->err);
  std::longjmp(manager->jump_buffer, 1);
}

void install_codec_hooks(CodecErrorManager& manager) {
  manager.std_mgr.error_exit = codec_error_exit;
  manager.std_mgr.output_message = codec_output_message;
}
