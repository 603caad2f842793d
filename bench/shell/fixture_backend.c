/* The smallest backend that answers the read action: a fixed read answer on standard output and
 * exit status 0. The bridge benchmark runs it so that the round trip of desktop_read measures
 * the shell and not the development backend's own work. */
#include <string.h>
#include <unistd.h>

static const char answer[] =
    "{\"configured\":false,\"data_dir\":\"/tmp/vorblin-bench\",\"kind\":\"sqlite\","
    "\"mysql\":{\"database\":\"\",\"host\":\"\",\"password_saved\":false,\"port\":3306,\"tls\":true,"
    "\"user\":\"\"},\"server_url\":null}\n";

int main(void)
{
    size_t left = sizeof answer - 1;
    const char* at = answer;
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, at, left);
        if (n <= 0)
            return 1;
        at += n;
        left -= (size_t)n;
    }
    return 0;
}
