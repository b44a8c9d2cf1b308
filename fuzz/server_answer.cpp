// The server's JSON answers and error bodies: an answer (status and body) becomes a value or an
// ApiError with its display text, and the readers of the account answers take any value.
//
// Input: 2 bytes of status, 1 byte of flags (bit 0 over the size limit, bit 1 a read error),
// then the body.

#include "fuzz_support.hpp"
#include "net/accounts.hpp"
#include "net/auth.hpp"
#include "net/json_request.hpp"

using namespace kesa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Cursor in(data, size);
    net::HttpResult answer;
    answer.answered = true;
    answer.status = in.u16() % 1000;
    uint8_t flags = in.byte();
    answer.over_limit = (flags & 1) != 0;
    if (flags & 2)
        answer.error = "connection reset";
    answer.body = std::string(in.rest());

    auto value = net::read_json_answer(answer);
    if (!value) {
        std::string text = net::format_api_error(value.error());
        fuzz::require(!text.empty(), "an error has a text");
        (void)net::debug_api_error(value.error());
        if (value.error().kind == net::ApiError::Kind::Server)
            fuzz::require(value.error().status == answer.status, "a server error keeps its status");
        return 0;
    }
    if (!value->is_object())
        return 0;
    (void)net::token_lifetime(find_member(*value, "expiresIn"));
    if (const Json* devices = find_member(*value, "devices"); devices && devices->is_array()) {
        std::vector<net::AccountDeviceDto> list;
        for (const Json& element : *devices)
            if (auto dto = net::read_account_device(element))
                list.push_back(std::move(*dto));
        (void)to_json_text(net::serialize_account_devices(list));
    }
    return 0;
}
