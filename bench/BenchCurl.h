#pragma once
// The transfer floors' client: libcurl on one easy handle, so every request
// goes over one kept TLS connection (per host), verified against the test
// CA; the caller passes the session's cookies as a header. Nothing of the engine's network code is
// used; it is what any lean client of the service would do.
#include <QByteArray>
#include <QList>
#include <curl/curl.h>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

class CurlSession {
public:
    explicit CurlSession(const QByteArray& caFile)
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.constData());
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &CurlSession::onHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    }
    ~CurlSession()
    {
        curl_slist_free_all(list);
        curl_easy_cleanup(handle);
        curl_global_cleanup();
    }
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    // GET of an API call into a body in memory; true on HTTP 200.
    bool getText(const QByteArray& url, const QList<QByteArray>& headers, QByteArray& body)
    {
        body.clear();
        sinkFd = -1;
        sinkText = &body;
        prepare(url, headers);
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        perform();
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        return status == 200;
    }

    // GET of a file straight into a new file at path (created, written,
    // closed); true on "X-CODE: 200".
    bool getFile(const QByteArray& url, const QList<QByteArray>& headers, const char* path)
    {
        sinkFd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (sinkFd < 0)
            return false;
        sinkText = nullptr;
        prepare(url, headers);
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        const bool ok = perform() && !writeFailed;
        ::close(sinkFd);
        sinkFd = -1;
        return ok;
    }

    // POSTs the file at path as the body; true on "X-CODE: 200".
    bool postFile(const QByteArray& url, QList<QByteArray> headers, const char* path)
    {
        sourceFd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (sourceFd < 0)
            return false;
        const off_t size = ::lseek(sourceFd, 0, SEEK_END);
        ::lseek(sourceFd, 0, SEEK_SET);
        headers << "Content-Type: application/octet-stream" << "X-CONTENT-LENGTH: " + QByteArray::number(qint64(size))
                << "Expect:";
        QByteArray discard;
        sinkFd = -1;
        sinkText = &discard;
        prepare(url, headers);
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size));
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, &CurlSession::onRead);
        curl_easy_setopt(handle, CURLOPT_READDATA, this);
        const bool ok = perform();
        ::close(sourceFd);
        sourceFd = -1;
        return ok;
    }

    // The last reply's "X-CODE" was 200.
    bool stored = false;
    // Connections curl opened so far: one per host when each was kept.
    long opened = 0;

private:
    void prepare(const QByteArray& url, const QList<QByteArray>& headers)
    {
        curl_slist_free_all(list);
        list = nullptr;
        for (const QByteArray& h : headers)
            list = curl_slist_append(list, h.constData());
        curl_easy_setopt(handle, CURLOPT_URL, url.constData());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlSession::onWrite);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
        stored = false;
        writeFailed = false;
    }
    bool perform()
    {
        const CURLcode rc = curl_easy_perform(handle);
        long n = 0;
        curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &n);
        opened += n;
        if (rc != CURLE_OK)
            std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(rc));
        return rc == CURLE_OK && stored;
    }
    static size_t onHeader(char* data, size_t size, size_t n, void* self)
    {
        const size_t len = size * n;
        if (len >= 11 && qstrnicmp(data, "X-CODE: 200", 11) == 0)
            static_cast<CurlSession*>(self)->stored = true;
        return len;
    }
    static size_t onWrite(char* data, size_t size, size_t n, void* me)
    {
        auto* self = static_cast<CurlSession*>(me);
        const size_t len = size * n;
        if (self->sinkText) {
            self->sinkText->append(data, qsizetype(len));
            return len;
        }
        for (size_t done = 0; done < len;) {
            const ssize_t w = ::write(self->sinkFd, data + done, len - done);
            if (w <= 0) {
                self->writeFailed = true;
                return 0;
            }
            done += size_t(w);
        }
        return len;
    }
    static size_t onRead(char* buffer, size_t size, size_t n, void* me)
    {
        const ssize_t r = ::read(static_cast<CurlSession*>(me)->sourceFd, buffer, size * n);
        return r < 0 ? CURL_READFUNC_ABORT : size_t(r);
    }

    CURL* handle = nullptr;
    curl_slist* list = nullptr;
    QByteArray* sinkText = nullptr;
    int sinkFd = -1;
    int sourceFd = -1;
    bool writeFailed = false;
};
