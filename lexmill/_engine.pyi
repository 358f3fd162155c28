"""lexmill's model-exact tokenizer engine"""
