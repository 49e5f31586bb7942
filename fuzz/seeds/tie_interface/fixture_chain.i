# 0 "IFoo.h"
# 0 "<built-in>"
# 0 "<command-line>"
# 1 "/usr/include/stdc-predef.h" 1 3 4
# 0 "<command-line>" 2
# 1 "IFoo.h"





# 1 "IBar.h" 1



# 1 "framework/KVXBaseUnknown.h" 1



# 1 "framework/KVXMetaClass.h" 1



struct IID;
enum KVXTieKind { TIE = 1, TIEchain = 2 };
class KVXMetaClass
{
public:
  KVXMetaClass(const IID* iIid, const char* iName, KVXMetaClass* iParent, KVXMetaClass* iImpl, int iKind)
    : iid(iIid), name(iName), parent(iParent), impl(iImpl), kind(iKind) {}
  const IID* iid;
  const char* name;
  KVXMetaClass* parent;
  KVXMetaClass* impl;
  int kind;
};
int KVXDictionaryEntries();
class KVXFillDictionary
{
public:
  KVXFillDictionary(KVXMetaClass* iImpl, KVXMetaClass* iInterface, void* iCreate);
};
# 5 "framework/KVXBaseUnknown.h" 2







typedef long HRESULT;
struct IID
{
  int value;
};

class IUnknown
{
public:
  virtual ~IUnknown() {}
  static KVXMetaClass* MetaObject() { static KVXMetaClass meta(nullptr, "root", nullptr, nullptr, 0); return &meta; }
};
class IDispatch : public IUnknown {};
class KVXBaseUnknown : public IUnknown {};
class KVXBaseDispatch : public IUnknown {};
class KVXInterfaceObject : public IUnknown {};
class KVXDataExtendable : public IUnknown {};
class KVXSysTSBaseUnknown : public IUnknown {};
# 5 "IBar.h" 2





class IBar : public KVXBaseUnknown
{
public:
  virtual int __stdcall Count(int iStep = 1) = 0;
  virtual void __stdcall Reset() = 0;
};
# 7 "IFoo.h" 2

struct Point
{
  int x;
  int y;
};

extern const IID IID_IFoo;

class IFoo : public IBar
{
public:
  KVXDeclareInterface(IFoo);

  virtual HRESULT __stdcall GetX(int & oX, int iY = 3) = 0;
  virtual void* __stdcall Data() = 0;
  virtual Point& __stdcall At(int iIndex) = 0;
  virtual void __stdcall SetName(const char* iName,
                                 int iLength,
                                 double iScale = 1.5) = 0;
  virtual bool __stdcall operator==(const IFoo& iOther) const = 0;
protected:
  virtual double __stdcall Scale(double iFactor) = 0;
private:
  virtual void __stdcall Hidden() {}
};
