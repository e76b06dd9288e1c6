// A Beast body for answers that carry a large text shared with other answers in flight: the
// answer's own small text with the shared one spliced in at an offset, written as a buffer
// sequence, never copied per answer. Only the listener's session (session.h) includes it: it
// pulls in Beast.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace vornd {

struct SharedTextBody {
    struct value_type {
        std::string own;                            // the answer's own text
        std::shared_ptr<const std::string> shared;  // spliced in at shared_at, when set
        size_t shared_at = 0;

        void clear() {
            own.clear();
            shared.reset();
            shared_at = 0;
        }
    };

    static std::uint64_t size(const value_type& body) {
        return body.own.size() + (body.shared ? body.shared->size() : 0);
    }

    class writer {
      public:
        using const_buffers_type = std::array<boost::asio::const_buffer, 3>;

        template <bool isRequest, class Fields>
        writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
            : body_(body) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            size_t at = body_.shared ? std::min(body_.shared_at, body_.own.size()) : 0;
            const_buffers_type buffers = {
                boost::asio::buffer(body_.own.data(), at),
                body_.shared ? boost::asio::buffer(*body_.shared) : boost::asio::const_buffer(),
                boost::asio::buffer(body_.own.data() + at, body_.own.size() - at)};
            return {{buffers, false}};
        }

      private:
        const value_type& body_;
    };
};

}  // namespace vornd
