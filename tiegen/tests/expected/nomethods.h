#ifndef __TIE_IFoo
#define __TIE_IFoo

#include <string.h>
#include "KVXBaseUnknown.h"
#include "KVXMetaClass.h"
#include "KVXMacForTie.h"
#include "IFoo.h"
#include "KX7DSPA.h"


#ifdef _WINDOWS_SOURCE
#define Exported __declspec(dllexport)
#define Imported __declspec(dllimport)
#else
#define Exported 
#define Imported 
#endif


/* To link an implementation with the interface IFoo */
#define declare_TIE_IFoo(classe) \
 \
 \
class TIEIFoo##classe : public IFoo \
{ \
   private: \
      KVXDeclareCommonTIEMembers \
      KVXDeclareNotKVXBaseUnknownTIEMembers \
   public: \
      KVXDeclareTIEMethods(IFoo, classe) \
      KVXDeclareIUnknownMethodsForNotKVXBaseUnknownTIE \
      KVXDeclareKVXBaseUnknownMethodsForTIE \
};



#define ENVTIEdeclare_IFoo(ENVTIEName,ENVTIETypeLetter,ENVTIELetter) \


#define ENVTIEdefine_IFoo(ENVTIEName,ENVTIETypeLetter,ENVTIELetter) \


/* Name of the TIE class */
#define class_TIE_IFoo(classe)    TIEIFoo##classe


/* Common methods inside a TIE */
#define common_TIE_IFoo(classe) \
 \
 \
/* Static initialization */ \
KVXDefineCommonTIEMembers(IFoo, classe) \
 \
 \
KVXImplementNotKVXBaseUnknownTIEMethods(IFoo, classe) \
KVXImplementIUnknownMethodsForNotKVXBaseUnknownTIE(IFoo, classe, 0) \
KVXImplementKVXBaseUnknownMethodsForTIE(IFoo, classe) \
 \



/* Macro used to link an implementation with an interface */
#define TIE_IFoo(classe) \
 \
 \
declare_TIE_IFoo(classe) \
 \
 \
KVXMetaClass * __stdcall TIEIFoo##classe::MetaObject() \
{ \
   if (!meta_object) \
   { \
      meta_object=new KVXMetaClass(&IID_IFoo,"IFoo",NULL,classe::MetaObject(),TIE); \
   } \
   return(meta_object); \
} \
 \
 \
common_TIE_IFoo(classe) \
 \
 \
/* creator function of the interface */ \
/* encapsulate the new */ \
KVXImplementTIECreation(IFoo, classe) \
 \
/* to put information into the dictionary */ \
static KVXFillDictionary DicIFoo##classe(classe::MetaObject(),TIEIFoo##classe::MetaObject(),(void *)CreateTIEIFoo##classe)



/* Macro used to link an implementation with an interface */
/* This TIE is chained on the implementation object */
#define TIEchain_IFoo(classe) \
 \
 \
declare_TIE_IFoo(classe) \
 \
 \
KVXMetaClass * __stdcall TIEIFoo##classe::MetaObject() \
{ \
   if (!meta_object) \
   { \
      meta_object=new KVXMetaClass(&IID_IFoo,"IFoo",NULL,classe::MetaObject(),TIEchain); \
   } \
   return(meta_object); \
} \
 \
 \
common_TIE_IFoo(classe) \
 \
 \
/* creator function of the interface */ \
/* encapsulate the new */ \
KVXImplementTIEchainCreation(IFoo, classe) \
 \
/* to put information into the dictionary */ \
static KVXFillDictionary DicIFoo##classe(classe::MetaObject(),TIEIFoo##classe::MetaObject(),(void *)CreateTIEIFoo##classe)


/* Macro to switch between BOA and TIE at build time */ 
#ifdef KVXSYS_BOA_IS_TIE
#define BOA_IFoo(classe) TIE_IFoo(classe)
#else
#define BOA_IFoo(classe) KVXImplementBOA(IFoo, classe)
#endif

#endif
