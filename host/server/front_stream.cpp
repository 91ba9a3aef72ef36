// How a connection sends what is no plain answer: a download's head and
// then its file by sendfile(2) (or read and written, over TLS), or a pipe a
// worker fills, in chunks as it comes; and the access line of a method's
// answer made as it is sent, once it ended.
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "server/access_log.h"
#include "server/download_headers.h"
#include "server/front_connection.h"
#include "server/front_http.h"

namespace orva {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

void Connection::StartDownload(Reply reply, bool close) {
    AnswerFile file = std::move(*reply.file);
    // A method's answer made as it is sent (no name: no file) is done when
    // its stream ends; a file's is once the worker handed it over.
    if (file.streamed && file.name.empty()) {
        streamLine_ = StreamLine{reply.user, reply.what, reply.code};
        streamTail_.clear();
    } else {
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
        LogLine(AccessLine(client_, reply.user, reply.what, reply.code, took));
    }
    streamEnded_ = std::move(reply.ended);
    cutWho_ = "client=" + client_ + " user=" + QuotedForLog(reply.user) + " " + reply.what;
    const DownloadAsk ask = std::move(*download_);
    download_.reset();
    const std::string etag = EntityTag(file.tag);
    auto head = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    head->set(http::field::date, DateNow());
    head->set(http::field::content_type, file.type);
    head->set("X-Content-Type-Options", "nosniff");
    // A user's file is kept by no cache, the browser's neither: on a shared
    // machine the next person at it must not find it there. The tags still
    // let a download resume (If-Range) and a client that kept it ask.
    head->set(http::field::cache_control, "no-store");
    // A stream made for this request (no name) is no file to save.
    if (!file.name.empty()) {
        head->set(http::field::etag, etag);
        head->set(http::field::last_modified, HttpDate(file.modified));
        head->set(http::field::content_disposition, Disposition(file.name, file.inlineShown));
    }
    // Even shown in place, a file is a document with no rights: no script,
    // no plug-in, nothing loaded from elsewhere.
    head->set("Content-Security-Policy",
              "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; sandbox");
    if (secure_) head->set(http::field::strict_transport_security, kStrictTransport);
    head->keep_alive(!close);
    bool body = !ask.head;
    sendFrom_ = 0;
    sendEnd_ = file.length;
    if (file.streamed) {
        head->chunked(!ask.head);
    } else {
        head->set(http::field::accept_ranges, "bytes");
        uint64_t first = 0;
        uint64_t last = 0;
        const bool rangeHolds = ask.ifRange.empty() || ask.ifRange == etag;
        if (!ask.ifNoneMatch.empty() && TagMatches(ask.ifNoneMatch, etag)) {
            head->result(http::status::not_modified);
            body = false;
        } else if (!ask.range.empty() && rangeHolds) {
            switch (ReadRange(ask.range, file.length, first, last)) {
                case RangeAsk::Whole: break;
                case RangeAsk::Part:
                    head->result(http::status::partial_content);
                    head->set(http::field::content_range, "bytes " + std::to_string(first) + "-" +
                                                              std::to_string(last) + "/" +
                                                              std::to_string(file.length));
                    sendFrom_ = first;
                    sendEnd_ = last + 1;
                    break;
                case RangeAsk::Unsatisfiable:
                    head->result(http::status::range_not_satisfiable);
                    head->set(http::field::content_range, "bytes */" + std::to_string(file.length));
                    sendEnd_ = 0;
                    body = false;
                    break;
            }
        }
        if (head->result() != http::status::not_modified) {
            head->content_length(sendEnd_ - sendFrom_);
        }
    }
    front_.Count(route_, head->result_int(), Clock::now() - started_);
    downloadHead_ = head;
    headWriter_ = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    sending_ = std::move(file.fd);
    const bool streamed = file.streamed;
    stream_.expires_after(kWriteTime);
    WithStream([this, close, body, streamed](auto& stream) {
        http::async_write_header(
            stream, *headWriter_,
            [self = shared_from_this(), close, body, streamed](beast::error_code error, size_t) {
                if (error) return self->Close();
                if (!body) {
                    self->sending_.reset();
                    return self->OnWritten(error, close);
                }
                if (streamed) return self->PumpPipe(close);
                self->SendFile(close);
            });
    });
}

// As much as the socket takes now, then again once it has room: the
// kernel copies from the file to the socket, nothing passes through here.
void Connection::SendFile(bool close) {
    constexpr uint64_t kStep = 1 << 20;
    if (tls_) {
        // TLS encrypts here: the file passes through, a piece at a time.
        if (sendFrom_ >= sendEnd_) {
            sending_.reset();
            chunk_ = std::vector<char>();
            return OnWritten(beast::error_code(), close);
        }
        chunk_.resize(static_cast<size_t>(std::min<uint64_t>(256 * 1024, sendEnd_ - sendFrom_)));
        const ssize_t got =
            ::pread(sending_.get(), chunk_.data(), chunk_.size(), static_cast<off_t>(sendFrom_));
        if (got <= 0) return Close();  // it shrank, or cannot be read: cut off
        sendFrom_ += static_cast<uint64_t>(got);
        stream_.expires_after(kWriteTime);
        return asio::async_write(
            *tls_, asio::buffer(chunk_.data(), static_cast<size_t>(got)),
            [self = shared_from_this(), close](beast::error_code error, size_t) {
                if (error) return self->Close();
                self->SendFile(close);
            });
    }
    const int socket = stream_.socket().native_handle();
    while (sendFrom_ < sendEnd_) {
        off_t offset = static_cast<off_t>(sendFrom_);
        const ssize_t sent =
            ::sendfile(socket, sending_.get(), &offset, std::min(kStep, sendEnd_ - sendFrom_));
        if (sent > 0) {
            sendFrom_ += static_cast<uint64_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) {
            sendWait_.expires_after(kWriteTime);
            sendWait_.async_wait([self = shared_from_this()](beast::error_code error) {
                if (!error) self->Close();  // the client took nothing for too long
            });
            stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this(),
                                                                  close](beast::error_code error) {
                self->sendWait_.cancel();
                if (error) return self->Close();
                self->SendFile(close);
            });
            return;
        }
        // The file ended before its length (it shrank), or the socket
        // failed: the answer cannot be finished, only cut off.
        return Close();
    }
    sending_.reset();
    OnWritten(beast::error_code(), close);
}

// A pipe the worker fills (a folder as a zip): each read goes out as a
// chunk, and the pipe's end ends the answer.
void Connection::PumpPipe(bool close) {
    constexpr size_t kChunk = 64 * 1024;
    if (!pipe_) {
        pipe_ = std::make_unique<asio::posix::stream_descriptor>(stream_.get_executor(),
                                                                 sending_.release());
        chunk_.resize(kChunk);
    }
    pipe_->async_read_some(asio::buffer(chunk_), [self = shared_from_this(), close](
                                                     beast::error_code error, size_t n) {
        if (error == asio::error::eof) {
            self->pipe_.reset();
            self->chunk_ = std::vector<char>();
            // The pipe ends as well when its worker dies: only the
            // worker's word that it wrote all makes the answer whole.
            const std::shared_ptr<StreamOutcome> ended = std::move(self->streamEnded_);
            return ended->Await(self->stream_.get_executor(), [self, close](bool whole) {
                if (self->closed_) return;
                if (!whole) return self->CutStream("the worker did not finish it");
                self->chunkHead_ = "0\r\n\r\n";
                self->stream_.expires_after(kWriteTime);
                self->WithStream([self, close](auto& stream) {
                    asio::async_write(
                        stream, asio::buffer(self->chunkHead_),
                        [self, close](beast::error_code failed, size_t) {
                            self->WriteStreamLine(failed ? "the client went away" : nullptr);
                            self->OnWritten(failed, close);
                        });
                });
            });
        }
        if (error) return self->CutStream("its pipe failed: " + error.message());
        if (self->streamLine_) {
            // The answer line is short: what ends the stream is kept.
            constexpr size_t kTail = 4096;
            self->streamTail_.append(self->chunk_.data(), n);
            if (self->streamTail_.size() > 2 * kTail) {
                self->streamTail_.erase(0, self->streamTail_.size() - kTail);
            }
        }
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        self->chunkHead_ = size;
        const std::array<asio::const_buffer, 3> parts{asio::buffer(self->chunkHead_),
                                                      asio::buffer(self->chunk_.data(), n),
                                                      asio::buffer("\r\n", 2)};
        self->stream_.expires_after(kWriteTime);
        self->WithStream([self, close, parts](auto& stream) {
            asio::async_write(stream, parts, [self, close](beast::error_code failed, size_t) {
                if (failed) return self->Close();
                self->PumpPipe(close);
            });
        });
    });
}

void Connection::CutStream(const std::string& why) {
    // A method's stream says why in its access line, written at its end; a
    // download's access line was written as it started.
    if (streamLine_) {
        WriteStreamLine(why.c_str());
    } else {
        LogLine("stream cut off: " + cutWho_ + ": " + why);
    }
    Close();
}

void Connection::WriteStreamLine(const char* cut) {
    if (!streamLine_) return;
    StreamLine line = std::move(*streamLine_);
    streamLine_.reset();
    if (cut == nullptr) {
        std::string last = streamTail_;
        while (!last.empty() && last.back() == '\n') last.pop_back();
        Json::Value answer;
        std::string ignored;
        if (ParseJson(last.substr(last.rfind('\n') + 1), answer, ignored) && answer.isObject() &&
            answer["code"].isInt()) {
            line.code = answer["code"].asInt();
        } else {
            cut = "the answer ended before its last line";
        }
    }
    streamTail_ = std::string();
    if (cut != nullptr) line.what += std::string(" cut=") + QuotedForLog(cut);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    LogLine(AccessLine(client_, line.user, line.what, line.code, took));
}

}  // namespace orva
