// The video-file reader on FFmpeg's libavformat, libavcodec and libswscale:
// the file's best video stream, decoded in order and converted to RGB24.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>

#include "video_reader.h"

namespace qv7::media {

bool have_video_reader() { return true; }

namespace detail {
namespace {

// The buffer has the size FFmpeg sets for its messages and is copied into the returned string.
std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Pulls packets from fmt_, feeds those of one stream to dec_ and hands out its frames as RGB. The
// object owns the raw FFmpeg handles, which release() frees.
class FfmpegReader : public VideoReader {
 public:
  explicit FfmpegReader(const std::string& path) : path_(path) {
    try {
      open();
    } catch (...) {
      // A destructor does not run for an object whose constructor threw, so whatever open() had
      // acquired is freed here.
      release();
      throw;
    }
  }
  ~FfmpegReader() override { release(); }

  void open() {
    const std::string& path = path_;
    int rc = avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr);
    if (rc < 0) throw ValueError("cannot open video file " + path + ": " + av_text(rc));
    rc = avformat_find_stream_info(fmt_, nullptr);
    if (rc < 0) throw ValueError("cannot read the streams of " + path + ": " + av_text(rc));
    const AVCodec* codec = nullptr;
    // Passing &codec makes the search also look for a decoder for the stream it picks.
    stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream_ < 0 || !codec) throw ValueError("no decodable video stream in " + path);
    dec_ = avcodec_alloc_context3(codec);
    if (!dec_) throw std::bad_alloc();
    // The decoder needs the stream's parameters, such as size and codec setup data, before it is
    // opened.
    rc = avcodec_parameters_to_context(dec_, fmt_->streams[stream_]->codecpar);
    if (rc < 0) throw ValueError("cannot set up the decoder for " + path + ": " + av_text(rc));
    rc = avcodec_open2(dec_, codec, nullptr);
    if (rc < 0) throw ValueError("cannot open the decoder for " + path + ": " + av_text(rc));
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!pkt_ || !frame_) throw std::bad_alloc();
  }
  // Works on a partly opened reader because these calls accept null. The others clear the pointer
  // through its address; sws_freeContext takes it by value, so sws_ is reset by hand.
  void release() {
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&dec_);
    avformat_close_input(&fmt_);
    sws_ = nullptr;
  }

  // Asks the decoder for a frame first and reads the file only when it answers EAGAIN, since one
  // packet may yield no frame or several.
  bool next(Frame& out) override {
    for (;;) {
      int rc = avcodec_receive_frame(dec_, frame_);
      if (rc == 0) {
        convert(out);
        av_frame_unref(frame_);
        return true;
      }
      if (rc == AVERROR_EOF) return false;
      if (rc != AVERROR(EAGAIN)) throw ValueError("cannot decode " + path_ + ": " + av_text(rc));
      if (flushing_) return false;
      // Feed the decoder the next packet of the video stream.
      for (;;) {
        rc = av_read_frame(fmt_, pkt_);
        if (rc == AVERROR_EOF) {
          flushing_ = true;
          // A null packet starts draining, so frames the decoder held back for reordering still
          // come out before AVERROR_EOF.
          avcodec_send_packet(dec_, nullptr);
          break;
        }
        if (rc < 0) throw ValueError("cannot read " + path_ + ": " + av_text(rc));
        // Audio and other streams share the file, and their packets must be released before the
        // next read.
        if (pkt_->stream_index != stream_) {
          av_packet_unref(pkt_);
          continue;
        }
        rc = avcodec_send_packet(dec_, pkt_);
        av_packet_unref(pkt_);
        if (rc < 0 && rc != AVERROR(EAGAIN)) throw ValueError("cannot decode " + path_ + ": " + av_text(rc));
        break;
      }
    }
  }

 private:
  void convert(Frame& out) {
    const int w = frame_->width, h = frame_->height;
    // The same limit on sides as build() sets, which also keeps the 3 * w stride well within int.
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535) throw ValueError("video frame of unusable size in " + path_);
    // The context is reused while size and pixel format stay the same and replaced when they
    // change within the stream.
    sws_ = sws_getCachedContext(sws_, w, h, AVPixelFormat(frame_->format), w, h, AV_PIX_FMT_RGB24,
                                SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (!sws_) throw ValueError("cannot convert the video frames of " + path_ + " to RGB");
    out.shape = {size_t(h), size_t(w), 3};
    out.data.assign(size_t(h) * size_t(w) * 3, 0);
    uint8_t* dst[4] = {out.data.data(), nullptr, nullptr, nullptr};
    // Rows are packed without padding, so a width of 640 gives a stride of 1920 bytes.
    int dst_stride[4] = {3 * w, 0, 0, 0};
    sws_scale(sws_, frame_->data, frame_->linesize, 0, h, dst, dst_stride);
  }

  std::string path_;
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* dec_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
  int stream_ = -1;
  bool flushing_ = false;
};

}  // namespace

std::unique_ptr<VideoReader> open_video(const std::string& path) { return std::make_unique<FfmpegReader>(path); }

}  // namespace detail
}  // namespace qv7::media
