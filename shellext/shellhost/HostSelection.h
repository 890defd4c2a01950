#pragma once
// The file manager's selection as a host hands it to the extension: one drop
// list of files, lent as the medium's memory with this object as its
// releaser. Shared by the host program and the extension's tests.
#include "shellext/com/IDataObject.h"
#include "shellext/shellcalls/DropList.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

class HostSelection final : public IDataObject {
public:
    explicit HostSelection(std::vector<std::u16string> files) : drop(std::move(files)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IDataObject)
            return E_NOINTERFACE;
        *object = static_cast<IDataObject*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references; }
    // Lives on the host's stack: the count only shows a release owed.
    ULONG Release() override { return --references; }

    // Only the whole content as memory is offered, as a file manager does.
    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override
    {
        if (!format || !medium)
            return E_INVALIDARG;
        if (refuseData || format->cfFormat != CF_HDROP || format->tymed != TYMED_HGLOBAL
            || format->dwAspect != DVASPECT_CONTENT || format->lindex != -1)
            return E_FAIL;
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = &drop;
        medium->pUnkForRelease = this;
        AddRef();
        return S_OK;
    }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC* format) override
    {
        return format && format->cfFormat == CF_HDROP ? S_OK : S_FALSE;
    }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

    // 1 when every reference the extension took was given back.
    ULONG owed() const { return references; }

    ShellCalls::DropList drop;
    bool refuseData = false;

private:
    std::atomic<ULONG> references{1};
};
