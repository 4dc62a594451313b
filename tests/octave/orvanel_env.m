function value = orvanel_env(name)
% The test setting NAME, passed by CTest in the environment variable
% ORVANEL_<NAME> (see CMakeLists.txt).
  value = getenv(['ORVANEL_' name]);
  if isempty(value)
    error('orvanel_test:env', 'ORVANEL_%s is not set; run the test through ctest', name);
  end
end
