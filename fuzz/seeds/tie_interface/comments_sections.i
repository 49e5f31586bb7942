class IFoo : public IBar
{
public:
  KVXDeclareInterface(IFoo);
  virtual HRESULT __stdcall GetX(int & oX, int iY = 3) = 0;
  /* block
  */ virtual void* f(int a,
     int b) = 0; // line
protected:
  virtual bool operator==(const IFoo& o) const = 0;
private:
};
struct IBar
: public KVXSysTSBaseUnknown
{
public :
  virtual void g(void) = 0;
};
